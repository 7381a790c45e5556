// ConnectionMgr: registering the rest of a server's topology. The replica walk asks each server
// for its "Binlog Dump" threads and registers the hosts they come from, breadth-first, until
// every replica below the starting server is monitored; the cluster registration reads the
// Galera cluster address and registers every other node. Both run inside the request.
//
// Credentials of the starting server go only where they may: a TLS start server's replicas are
// registered only when their certificate verifies, a tunnel start server's only when the SSH
// host key of the replica is already known (the form accepts new keys), and the connector never
// offers a clear-text authentication method (qxMysql). Every registered server is logged with
// its host, port and the server it was found through.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "registry/logpaths.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsshsession.h"
#include "src/qxutil.h"
#include "web/taglist.h"

namespace {

const char kSource[] = "connectionmgr";
// Nodes of one cluster registered at the same time.
const int kNodeBatch = 20;

// Null means the real lookup, ResolveHostToIPv4. It is atomic because the threads that register
// cluster nodes resolve hosts too.
std::atomic<int (*)(qxString&, qxString&)> g_resolver{nullptr};
// Guarded by g_addObserverLock, as a std::function cannot be read in one thread while another
// replaces it.
std::function<void(const char*)> g_addObserver;
std::mutex g_addObserverLock;
std::atomic<int> g_liveNodeThreads{0};

// tolower is defined for unsigned char values and EOF, so a byte above 127 must be cast before the
// call where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty pieces are dropped: "a,,b" gives "a" and "b", and a null or empty text gives an empty
// list. Blanks around a piece stay; callers that need them gone use Trim.
std::vector<std::string> SplitList(const char* text, char separator) {
    std::vector<std::string> out;
    std::string all = text ? text : "";
    size_t from = 0;
    while (from <= all.size()) {
        size_t at = all.find(separator, from);
        std::string piece = all.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

std::string Trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return "";
    size_t to = text.find_last_not_of(" \t\r\n");
    return text.substr(from, to - from + 1);
}

// The host of a "host:port" entry ("[v6]:port" and bare "[v6]" give the address inside).
std::string HostOfEntry(const std::string& entry) {
    // The bracket form is handled first because the address inside has colons of its own: in
    // "[::1]:4567" the closing bracket is at 4, so three characters from 1 give "::1".
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        return close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    if (std::count(entry.begin(), entry.end(), ':') == 1) return entry.substr(0, entry.find(':'));
    return entry;
}

// Resolves a host once per discovery call.
class HostCache {
public:
    // The address of the host ("" when it does not resolve).
    const std::string& Resolve(const char* host) {
        // Host names do not depend on case, so the key is lower-cased and "DB1" and "db1" share
        // one lookup.
        const std::string key = Lower(host ? host : "");
        auto found = m_map.find(key);
        if (found != m_map.end()) return found->second;
        qxString text(host ? host : "");
        std::string address = ConnectionMgr::ResolveHostAddress(text) ? text.GetText() : "";
        // A failed lookup is stored as an empty address, so a dead name costs its wait once per
        // cache. The returned reference stays valid while more hosts are added, as std::map does
        // not move its elements; RegisterAllGaleraNodes holds two of them at a time.
        return m_map.emplace(key, address).first->second;
    }
    // The address a listed server's host resolves to: the one the list keeps, else resolved.
    const std::string& ResolveServer(const ConnectionDetails& record) {
        if (record.resolvedAddress.GetLength() &&
            strcasecmp(record.resolvedAddress.GetText(), "0.0.0.0") != 0) {
            // Copied into the cache because record is often a local of the caller's loop. The
            // reference holds until the next ResolveServer call that takes this branch, so use it
            // before asking for another server.
            m_kept = record.resolvedAddress.GetText();
            return m_kept;
        }
        return Resolve(record.mysql.GetHost());
    }

private:
    std::map<std::string, std::string> m_map;
    std::string m_kept;
};

// 1 when the known_hosts file holds a key for host and port (nothing is contacted).
int IsSshHostKeyKnown(const char* host, int port) {
    qxString file;
    if (!qxSshSession::GetKnownHostsPath(file)) return 0;
    ssh_session session = ssh_new();
    if (!session) return 0;
    // libssh reads the port through a pointer to unsigned int, so it needs a variable of that
    // type. A port of 0 or less stands for the SSH default, 22.
    const unsigned int portValue = static_cast<unsigned int>(port > 0 ? port : 22);
    int known = 0;
    // The chain stops at the first option that cannot be set and leaves known at 0, so a
    // half-configured session counts as "not known". Pointing the global file at /dev/null makes
    // the application's own known_hosts file the one that decides, not the machine-wide one.
    if (ssh_options_set(session, SSH_OPTIONS_HOST, host) == 0 &&
        ssh_options_set(session, SSH_OPTIONS_PORT, &portValue) == 0 &&
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file.GetText()) == 0 &&
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0)
        known = ssh_session_has_known_hosts_entry(session) == SSH_KNOWN_HOSTS_OK;
    ssh_free(session);
    return known;
}

// Copies the connection settings of master into params (the host stays params').
void CopyConnection(const qxMysqlParams& master, qxMysqlParams& params) {
    // The host has to be saved first, because CopyTo overwrites it together with the credentials,
    // the port and the other settings. A caller that needs its own port must save that itself.
    qxString host(params.GetHost());
    master.CopyTo(params);
    params.SetHost(host);
}

// The whole blank-separated tokens of text.
int HasToken(const char* text, const std::string& token, const char* separators) {
    std::string all = text ? text : "";
    size_t from = 0;
    while (from < all.size()) {
        size_t start = all.find_first_not_of(separators, from);
        if (start == std::string::npos) break;
        size_t end = all.find_first_of(separators, start);
        if (strcasecmp(all.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str(),
                       token.c_str()) == 0)
            return 1;
        if (end == std::string::npos) break;
        from = end;
    }
    return 0;
}

// What one node thread needs. Both pointers are borrowed: the master record and the request must
// outlive the thread, which holds because RegisterAllGaleraNodes joins its threads before it
// returns.
struct GaleraNodeTask {
    const ConnectionDetails* master;
    qxHttpRequest* request;
    std::string host;
    int port;
    int localFiles;  // the caller's right to choose local log files
};

// 1 when the server's system login reaches the machine its MySQL server runs on: its MySQL host,
// or the host its SSH tunnel ends at.
int LoginIsOnOwnHost(const ConnectionDetails& server) {
    // Without a system login there is nothing to compare, and the answer is no.
    const char* login = server.host_system.GetText();
    if (!login || !*login) return 0;
    if (ConnectionMgr::IsSameHost(login, server.mysql.GetHost())) return 1;
    // With a tunnel, the MySQL host is the name as seen from the far end and may say nothing about
    // the machine itself, so the tunnel's end is compared as well. Other connection kinds have no
    // second host to try.
    if (server.mysql.GetConnectionType() != qxMysqlParams::Tunnel) return 0;
    const auto* tunnel = server.mysql.GetSshSettings();
    return tunnel && ConnectionMgr::IsSameHost(login, tunnel->GetHost());
}

}  // namespace

// Passing null restores the real lookup.
void ConnectionMgr::SetResolverForTest(int (*resolver)(qxString&, qxString&)) { g_resolver.store(resolver); }

void ConnectionMgr::SetAddObserverForTest(std::function<void(const char*)> observer) {
    std::lock_guard<std::mutex> hold(g_addObserverLock);
    g_addObserver = std::move(observer);
}

// Counts node threads still running. Each thread raises the number through a guard object and
// lowers it on leaving, on its early return too.
int ConnectionMgr::LiveNodeThreadsForTest() { return g_liveNodeThreads.load(); }

// Replaces host by its IPv4 address in place. A failure is logged and returns 0; callers in the
// replica walk go on regardless.
int ConnectionMgr::ResolveHostAddress(qxString& host) {
    qxString error;
    // A dotted address needs no lookup.
    in_addr parsed;
    if (inet_pton(AF_INET, host.GetText(), &parsed) == 1 && parsed.s_addr != htonl(INADDR_ANY)) return 1;
    // Loaded once, so the null test and the call see the same pointer even when it is being
    // replaced.
    auto resolver = g_resolver.load();
    if ((resolver ? resolver : ResolveHostToIPv4)(host, error)) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "ResolveHostAddress: %s -- %s", host.GetText(), error.GetText());
    return 0;
}

// Returns 0 when the server cannot be asked and 1 when it answered, also with an empty list for a
// server that replicates from nobody.
int ConnectionMgr::GetMasterHosts(const qxMysqlParams& params, qxString& hosts) {
    hosts.Clear();
    qxMysql connection(g_MainLog, params.GetHost(), 0);
    if (!connection.Connect(params, -1, 0, 0, nullptr, 60)) return 0;
    // Which wording a server understands depends on its product and version: MySQL dropped SHOW
    // SLAVE STATUS in 8.4, and MariaDB accepts the REPLICA form from 10.5.1.
    const int replica = connection.IsMariaDB() ? connection.IsMariaDB1051OrLater() : connection.IsVersion84OrLater();
    const char* sql = replica ? "SHOW REPLICA STATUS" : "SHOW SLAVE STATUS";
    // MariaDB lists every named connection only with ALL.
    const char* sqlAll = connection.IsMariaDB() ? (replica ? "SHOW ALL REPLICAS STATUS" : "SHOW ALL SLAVES STATUS") : sql;
    if (!connection.Query(sqlAll) || !connection.StoreResult()) {
        connection.FreeResult();
        // On MariaDB a refused ALL form is retried with the plain one. On MySQL both pointers are
        // the same, so comparing them avoids sending the same statement twice. The result is freed
        // before the next query on this connection.
        if (sqlAll == sql || !connection.Query(sql) || !connection.StoreResult()) {
            connection.FreeResult();
            return 0;
        }
    }
    // The column name changed along with the statement, so both are tried. If neither exists, the
    // loop does not run and the list stays empty.
    int column = connection.GetColumnIndex("Master_Host");
    if (column < 0) column = connection.GetColumnIndex("Source_Host");
    std::vector<std::string> list;
    while (column >= 0 && connection.FetchRow()) {
        const char* value = connection.GetValue(column);
        if (value) list.push_back(value);
    }
    connection.FreeResult();
    hosts.SetAs(Join(list).c_str());
    return 1;
}

// Returns the number of dump threads found. 0 means none or a failure, and hosts is then left as
// the caller passed it. A replica with two such threads is counted and listed twice.
int ConnectionMgr::FindSlaves(const qxMysqlParams& params, qxString& hosts) {
    qxMysql connection(g_MainLog, params.GetHost(), 0);
    if (!connection.Connect(params, -1, 0, 0, nullptr, 60)) {
        qxLogError(kSource, __LINE__, -1, params.GetHost(), "FindSlaves: Unable to connect to %s. Can not find slaves!",
                   params.GetHost());
        return 0;
    }
    if (!connection.Query("SHOW FULL PROCESSLIST") || !connection.StoreResult()) {
        connection.FreeResult();
        qxLogError(kSource, __LINE__, -1, params.GetHost(),
                   "FindSlaves: Unable to execute queries on %s. Can not find slaves!", params.GetHost());
        return 0;
    }
    const int command = connection.GetColumnIndex("Command");
    const int hostColumn = connection.GetColumnIndex("Host");
    std::vector<std::string> list;
    while (command >= 0 && hostColumn >= 0 && connection.FetchRow()) {
        const char* value = connection.GetValue(command);
        if (!value || strcasecmp(value, "Binlog Dump") != 0) continue;
        const char* from = connection.GetValue(hostColumn);
        std::string host = from ? from : "";
        host = host.substr(0, host.find(':'));
        qxString address(host.c_str());
        // Listed hosts are turned into addresses so that FilterVisitedSlaves and
        // MergeIntoExistingServer can compare them as text. A failed lookup does not drop the
        // host.
        ResolveHostAddress(address);
        list.push_back(address.GetText());
    }
    connection.FreeResult();
    if (!list.empty()) hosts.SetAs(Join(list).c_str());
    return static_cast<int>(list.size());
}

int ConnectionMgr::FilterVisitedSlaves(ExpandedMap& expanded, const char* master, qxString& hosts) {
    std::vector<std::string> kept;
    for (const std::string& host : SplitList(hosts.GetText(), ',')) {
        bool seen = false;
        for (const auto& entry : expanded)
            if (strcasecmp(entry.first.c_str(), host.c_str()) == 0) seen = true;
        if (!seen) kept.push_back(host);
    }
    hosts.SetAs(Join(kept).c_str());
    // When nothing is left, 1 is returned and no entry is added. Callers here ignore the result
    // and work on with the shortened list.
    if (kept.empty()) return 1;
    expanded.push_back({master ? master : "", hosts.GetText()});
    return 0;
}

// Breadth-first walk with the starting server's credentials and port for each host. A host is
// asked for its replicas, the new ones are registered and queued, and the front of the queue is
// next.
void ConnectionMgr::RegisterReplicationSlaves(const ConnectionDetails& master) {
    qxMysqlParams params;
    master.mysql.CopyTo(params);
    qxString current(master.mysql.GetHost());
    std::vector<std::string> queue;
    ExpandedMap expanded;
    // One cache for the whole walk: MergeIntoExistingServer goes through the server list for each
    // host found, and would otherwise look up the same names again and again.
    m_hostCache = std::make_shared<HostCache>();
    while (current.GetLength()) {
        // Must come before FilterVisitedSlaves, which records this text as the visited master and
        // compares it with resolved addresses.
        ResolveHostAddress(current);
        params.SetHost(current);
        qxString found;
        const int count = FindSlaves(params, found);
        if (count > 0) {
            // Shortens found in place. Both the queue and the registration below must use the list
            // after this call, or a visited host would be queued again.
            FilterVisitedSlaves(expanded, current.GetText(), found);
            for (const std::string& host : SplitList(found.GetText(), ',')) queue.push_back(host);
            std::vector<std::string> names;
            RegisterSlaveHosts(found.GetText(), current.GetText(), master, names);
        }
        current.Clear();
        if (!queue.empty()) {
            current.SetAs(queue.front().c_str());
            queue.erase(queue.begin());
        }
    }
    // Ends the cache with the walk, so later calls do not work with old addresses.
    m_hostCache.reset();
}

void ConnectionMgr::RegisterSlaveHosts(const char* hosts, const char* masterHost, const ConnectionDetails& master,
                                       std::vector<std::string>& names) {
    for (const std::string& host : SplitList(hosts, ',')) {
        qxString name;
        // 1 means that no monitored server has this address, so a new record is needed. With 0 or
        // 255 the host was merged into an existing entry, whose name is collected instead.
        if (MergeIntoExistingServer(host.c_str(), master.tags.GetText(), masterHost, name) != 1) {
            names.push_back(name.GetText());
            continue;
        }
        ConnectionDetails record;
        // The host and the master are enough at this point: Add with flag 0 fills in the rest
        // through DeriveReplicaRecord. A refused or failed Add adds no name, and the loop goes on
        // with the next host.
        record.mysql.SetHost(host.c_str());
        record.master_server.SetAs(masterHost ? masterHost : "");
        if (Add(&master, record, 0)) {
            names.push_back(record.name.GetText());
            qxString line;
            line.Sprintf("Registered replica '%s' (%s port %d), found through '%s' (%s)", record.name.GetText(),
                         host.c_str(), record.mysql.GetPort(), master.name.GetText(), masterHost ? masterHost : "");
            qxLogMsg(line.GetText());
        }
    }
}

// Appends one line for each host that cannot be reached and says nothing about the others, so an
// untouched message means that all answered.
void ConnectionMgr::TestSlaveConnections(const char* hosts, const qxMysqlParams& params, qxString& message) {
    qxMysqlParams use;
    params.CopyTo(use);
    for (const std::string& host : SplitList(hosts, ',')) {
        use.SetHost(host.c_str());
        qxMysql connection(g_MainLog, host.c_str(), 0);
        if (connection.Connect(use, 3, 0, 0, nullptr, 60)) continue;
        if (message.GetLength()) message.Add("\n");
        message.Add("Unable to connect to slave - ");
        message.Add(host.c_str());
    }
}

// The same walk as RegisterReplicationSlaves, but it tries connections instead of registering, so
// the user can see beforehand what would fail.
void ConnectionMgr::TestReplicationSlaves(const qxMysqlParams& params, qxString& message) {
    qxMysqlParams use;
    params.CopyTo(use);
    // Kept because current turns into an address, while the message should name the host as the
    // user entered it.
    const std::string typed = params.GetHost();
    qxString current(params.GetHost());
    std::vector<std::string> queue;
    ExpandedMap expanded;
    bool first = true;
    while (current.GetLength()) {
        ResolveHostAddress(current);
        use.SetHost(current);
        qxString found;
        const int count = FindSlaves(use, found);
        // No replicas is worth a message just for the starting server. Further down it is the
        // normal end of a branch.
        if (first && count <= 0) {
            message.Sprintf("%s does not seem to have any active slaves!", typed.c_str());
            return;
        }
        first = false;
        if (count > 0) {
            FilterVisitedSlaves(expanded, current.GetText(), found);
            for (const std::string& host : SplitList(found.GetText(), ',')) queue.push_back(host);
            TestSlaveConnections(found.GetText(), params, message);
        }
        current.Clear();
        if (!queue.empty()) {
            current.SetAs(queue.front().c_str());
            queue.erase(queue.begin());
        }
    }
}

// ---------------------------------------------------------------- Galera

void ConnectionMgr::ParseClusterAddress(const char* value, std::vector<std::string>& hosts) {
    std::string text = value ? value : "";
    const size_t scheme = text.find("gcomm://");
    if (scheme == std::string::npos) return;
    text = text.substr(scheme + 8);
    // Options follow the last entry ("?a=b&c=d"); an entry never holds one of its own.
    for (const std::string& raw : SplitList(text.c_str(), ',')) {
        std::string entry = Trim(raw.substr(0, raw.find('?')));
        if (!entry.empty()) hosts.push_back(entry);
    }
}

// An empty address is a success with count 0; 0 is returned when the variable cannot be read.
// Callers must therefore test hosts as well as the result.
int ConnectionMgr::GetClusterAddressList(qxMysql& connection, qxString& hosts, int& count, qxString& error) {
    qxString value;
    count = 0;
    if (!ReadVariableValue(connection, "SHOW GLOBAL VARIABLES LIKE 'wsrep_cluster_address';", value)) {
        error.SetAs("Unable to retrieve cluster info.");
        return 0;
    }
    std::vector<std::string> list;
    ParseClusterAddress(value.GetText(), list);
    hosts.SetAs(Join(list).c_str());
    count = static_cast<int>(list.size());
    return 1;
}

int ConnectionMgr::GetClusterSize(qxMysql& connection, qxString& error) {
    qxString value;
    if (!connection.Query("SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size';") || !connection.StoreResult()) {
        connection.FreeResult();
        error.SetAs("Unable to retrieve cluster size.");
        return -1;
    }
    // Column 0 of this statement holds the variable's name, column 1 its value. A missing row
    // leaves value empty, which the check below turns into -1.
    if (connection.FetchRow() && connection.GetValue(1)) value.SetAs(connection.GetValue(1));
    connection.FreeResult();
    if (!value.GetLength()) return -1;
    return atoi(value.GetText());
}

// 1 means that the address covers the cluster, 2 is a warning to show, and 0 means that the server
// could not be asked.
int ConnectionMgr::TestGaleraNodes(qxMysql& connection, int& count, qxString& message) {
    qxString hosts;
    if (!GetClusterAddressList(connection, hosts, count, message)) return 0;
    if (!hosts.GetLength()) {
        message.SetAs("wsrep_cluster_address is empty, cannot get cluster info.");
        return 2;
    }
    const int size = GetClusterSize(connection, message);
    if (size < 0) return 0;
    // Two entries in a cluster of three give the warning, since discovery works from the address
    // and cannot see the third node. More entries than nodes is fine: some may be down.
    if (count < size) {
        message.Sprintf("There are only %d IPs specified in wsrep_cluster_address but the cluster size is %d, Qorval "
                        "might not be able to register all nodes in cluster.",
                        count, size);
        return 2;
    }
    return 1;
}

int ConnectionMgr::IsNodeRegistered(const char* host, int port) {
    HostCache cache;
    return IsNodeRegisteredIn(host, port, &cache);
}

// cachePointer must point to a HostCache, a type known to this file alone, and must not be null.
// host has to be an address already, because it is compared with resolved addresses.
int ConnectionMgr::IsNodeRegisteredIn(const char* host, int port, void* cachePointer) {
    HostCache& cache = *static_cast<HostCache*>(cachePointer);
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    for (int i = 0; i < count; ++i) {
        ConnectionDetails record;
        // The list can change between the count and this read, so an index that gives no record is
        // skipped.
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
        const std::string& address = cache.ResolveServer(record);
        if (address.empty()) continue;
        // The port belongs to the identity: two MySQL servers on one machine are two nodes.
        if (strcasecmp(address.c_str(), host) == 0 && record.mysql.GetPort() == port) return 1;
    }
    return 0;
}

void ConnectionMgr::RegisterAllGaleraNodes(const ConnectionDetails& master, const qxMysqlParams& params) {
    const char* name = master.name.GetText();
    qxMysql connection(g_MainLog, name, 0);
    if (!connection.Connect(params, -1, 0, 0, nullptr, 60)) {
        qxLogError(kSource, __LINE__, -1, name, "RegisterAllGaleraNodes: Cannot connect to MySQL server.");
        return;
    }
    qxString hosts, error;
    int count = 0;
    if (!GetClusterAddressList(connection, hosts, count, error)) {
        qxLogError(kSource, __LINE__, -1, name, "%s", error.GetText());
        return;
    }
    if (!hosts.GetLength()) {
        qxLogError(kSource, __LINE__, -1, name, "RegisterAllGaleraNodes: wsrep_cluster_address is empty.");
        return;
    }
    // The result is not checked on purpose: without the options one of the three tests for the own
    // entry below finds nothing, and the other two still work.
    qxString options;
    ReadVariableValue(connection, "SHOW GLOBAL VARIABLES LIKE 'wsrep_provider_options';", options);

    // Every node is reached on the starting server's MySQL port: an entry's own port is the
    // group-communication port.
    const int port = params.GetPort();
    HostCache cache;
    bool selfFound = false;
    std::vector<std::string> seen;
    std::vector<GaleraNodeTask> tasks;
    for (const std::string& entry : SplitList(hosts.GetText(), ',')) {
        std::string host = HostOfEntry(Trim(entry));
        const std::string& address = cache.Resolve(host.c_str());
        // A name that does not resolve is kept as written, so the node is still tried under it.
        if (!address.empty()) host = address;
        if (!selfFound) {
            const std::string& own = cache.Resolve(master.mysql.GetHost());
            if (strcasecmp(host.c_str(), master.mysql.GetHost()) == 0 ||
                (!own.empty() && strcasecmp(host.c_str(), own.c_str()) == 0) ||
                HasToken(options.GetText(), host, " ;,=:/\t")) {
                selfFound = true;
                continue;
            }
        }
        if (IsNodeRegisteredIn(host.c_str(), port, &cache)) continue;
        const std::string key = Lower(host) + ":" + std::to_string(port);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        // The caller's right is read here, in the request's own handler, because the handler made
        // inside each thread has to be told it.
        tasks.push_back({&master, m_request, host, port, MayChooseLocalFiles()});
    }
    // Batches of at most twenty threads, each joined before the next starts.
    for (size_t from = 0; from < tasks.size(); from += kNodeBatch) {
        std::vector<std::thread> threads;
        for (size_t i = from; i < tasks.size() && i < from + kNodeBatch; ++i) {
            // The pointer stays valid because tasks no longer grows once the first thread has
            // started.
            const GaleraNodeTask* task = &tasks[i];
            threads.emplace_back([task]() {
                // A guard object, so that the count drops again on each way out of the thread.
                struct Live {
                    Live() { ++g_liveNodeThreads; }
                    ~Live() { --g_liveNodeThreads; }
                } live;
                // Each thread has its own handler, as DeriveReplicaRecord writes to members such
                // as m_queryLog and m_status that threads could not share without a lock.
                ConnectionMgr handler(task->request, 0);
                handler.SetLocalFileRight(task->localFiles);
                ConnectionDetails record;
                record.mysql.SetHost(task->host.c_str());
                record.mysql.SetPort(task->port);
                // Flag 1 keeps the port set above. The record is complete after this, so Add below
                // gets no master and does not derive it a second time.
                if (!handler.DeriveReplicaRecord(*task->master, record, 1)) return;
                if (handler.Add(nullptr, record, 1)) {
                    qxString line;
                    line.Sprintf("Registered cluster node '%s' (%s port %d), found through '%s'",
                                 record.name.GetText(), task->host.c_str(), task->port, task->master->name.GetText());
                    qxLogMsg(line.GetText());
                }
            });
        }
        while (!threads.empty()) {
            // A std::thread destroyed while still joinable ends the process, so each one is joined
            // before it is removed.
            threads.back().join();
            threads.pop_back();
        }
    }
}

// ---------------------------------------------------------------- derived records

void ConnectionMgr::SetNameFromHostname(qxMysql* connection, ConnectionDetails& record) {
    qxString value;
    const char* host = record.mysql.GetHost();
    if (connection && ReadVariableValue(*connection, "SHOW VARIABLES LIKE 'hostname'", value) &&
        IsValidServerName(value.GetText()) && !(g_ConfigMgr && g_ConfigMgr->FindConnectionIndex(value.GetText()) >= 0)) {
        record.name.SetAs(value);
        return;
    }
    if (!(g_ConfigMgr && g_ConfigMgr->FindConnectionIndex(host) >= 0)) {
        record.name.SetAs(host);
        return;
    }
    record.name.Sprintf("%s:%d", host, record.mysql.GetPort());
}

int ConnectionMgr::DeriveReplicaRecord(const ConnectionDetails& master, ConnectionDetails& record, int flag) {
    // 1-2: credentials and the connection kind of the master; the tunnel ends at the found host.
    const int port = record.mysql.GetPort();
    CopyConnection(master.mysql, record.mysql);
    // CopyConnection has just replaced the port by the master's. A cluster node gets its own back,
    // while a replica is reached on the master's port.
    if (flag == 1) record.mysql.SetPort(port);
    const char* host = record.mysql.GetHost();
    if (record.mysql.GetConnectionType() == qxMysqlParams::Tunnel) {
        record.mysql.SetSshHost(host);
        const int sshPort = record.mysql.GetSshSettings()->GetPort();
        // Checked before the connection below, so the master's SSH credentials are not offered to
        // a machine whose key nobody has accepted.
        if (!IsSshHostKeyKnown(host, sshPort)) {
            qxLogError(kSource, __LINE__, -1, master.name.GetText(),
                       "Discovery: %s was not registered: the SSH host key of %s port %d is not known yet (accept it "
                       "in the server form)",
                       host, host, sshPort > 0 ? sshPort : 22);
            return 0;
        }
    }
    // 3: the found server's own name.
    qxMysql connection(g_MainLog, host, 0);
    const int connected = connection.Connect(record.mysql, -1, 0, 0, nullptr, 60);
    // With TLS a failed connection ends the registration. For the other kinds it goes on without
    // one: the name falls back to the host, and the log settings below are not read from the
    // server.
    if (!connected && record.mysql.GetConnectionType() == qxMysqlParams::SSL) {
        qxLogError(kSource, __LINE__, -1, master.name.GetText(),
                   "Discovery: %s port %d was not registered: no verified TLS connection -- %s", host,
                   record.mysql.GetPort(), connection.GetErrorText());
        return 0;
    }
    SetNameFromHostname(connected ? &connection : nullptr, record);

    // 4-5: every other setting of the master; the runtime part stays the new server's own.
    const int isRepl = record.is_repl;
    // Overwrites nearly the whole record, which is why is_repl was saved above and why the fields
    // below are reset afterwards.
    ConfigList::CopyDetails(record, master, 1);
    // Locks, events and sample stores belong to one running server. Left in place, these pointers
    // could tie the new server to the master's.
    record.entryLock = nullptr;
    record.collectionLock = nullptr;
    record.latestMysqlValues = nullptr;
    record.latestSystemValues = nullptr;
    for (qxEvent*& gate : record.cacheGates) gate = nullptr;
    for (qxEvent*& event : record.stopEvents) event = nullptr;
    record.cacheReady = nullptr;
    record.inUseCount = nullptr;
    record.connectedState = nullptr;
    record.earliestSampleTime = 0;
    record.collectionState = 0;
    record.innodbSupport.Clear();
    record.platformFlag = 0;
    record.basedir.Clear();
    record.versionSupported = 1;
    record.unsupportedMessage.Clear();
    // HostCache::ResolveServer trusts a kept address without a lookup, so the master's address
    // left here would make the new server look like the master in each later comparison.
    record.resolvedAddress.Clear();
    // Flag 0 comes from the replica walk, so the server is a replica by definition. A cluster node
    // keeps the value it came with.
    record.is_repl = flag == 1 ? isRepl : 1;

    // 6-8: the log switches of the master, the locations of the found server.
    SlowQueryLogLocation& slow = record.slowQueryLog;
    slow.slowquery_logstatus = master.slowQueryLog.slowquery_logstatus;
    if (slow.slowquery_logstatus && connected) {
        // Order matters: ReadLogOutput fills m_queryLog.slowOutput, and the file path is asked for
        // when that output begins with FILE, so "FILE,TABLE" passes as well. The threshold and the
        // index option are taken from the master's settings.
        if (ReadLogOutput("slowquerylog", &connection)) {
            slow.slowquery_destination.SetAs(m_queryLog.slowOutput);
            if (strncasecmp(slow.slowquery_destination.GetText(), "FILE", 4) == 0 &&
                ReadQueryLogFile("slowquerylog", &connection))
                slow.slowquery_logpath.SetAs(m_queryLog.slowFile);
        }
        slow.slowquery_longquerytime.SetAs(master.slowQueryLog.slowquery_longquerytime);
        slow.slowquery_logqueriesnotusingindexes = master.slowQueryLog.slowquery_logqueriesnotusingindexes;
    }
    GeneralQueryLogLocation& general = record.generalQueryLog;
    general.generalquery_logstatus = master.generalQueryLog.generalquery_logstatus;
    if (general.generalquery_logstatus && connected && ReadLogOutput("generalquerylog", &connection)) {
        general.generalquery_logdestination.SetAs(m_queryLog.generalOutput);
        if (strncasecmp(general.generalquery_logdestination.GetText(), "FILE", 4) == 0 &&
            ReadQueryLogFile("generalquerylog", &connection))
            general.generalquery_logpath.SetAs(m_queryLog.generalFile);
    }
    record.errorlog_status = master.errorlog_status;
    record.errfileread_directorsftp = master.errfileread_directorsftp;
    if (record.errorlog_status && connected) {
        qxString path;
        if (GetErrorLogPath(path, &connection)) record.mysqlerr_logpath.SetAs(path);
        // Drops what the path lookup may have left in m_status, so that a log path which could not
        // be read does not become the answer to the whole request.
        m_status.Clear();
    }
    // The found server's host figures (and logs read over SFTP) come from its own host: a system
    // login that went to the master's own machine goes to the found server's, whatever the log
    // modes. A login that names another machine is the administrator's and stays.
    if (LoginIsOnOwnHost(master)) record.host_system.SetAs(host);
    // A replica on another host than the master's keeps its logs there: the master's "local
    // file" mode would read files of this machine under the replica's paths. It reads them over
    // SFTP instead, with the master's system login moved to its own host.
    LocalReadsOverSftp(master, record);
    // The found server names its own log paths: read as files of this machine they need the
    // administrator's choice.
    const char* localLog = AddsLocalFileReading(record, nullptr);
    // Has to follow LocalReadsOverSftp, which turns local reading off for a server on another
    // host. What is still local here would really be opened on this machine.
    if (localLog && !MayChooseLocalFiles()) {
        qxLogError(kSource, __LINE__, -1, master.name.GetText(),
                   "Discovery: %s was not registered: its %s would be read as a local file of this machine, which "
                   "only an administrator may choose",
                   host, localLog);
        return 0;
    }
    return 1;
}

// Equal text settles it without a lookup; otherwise both names must resolve to the same IPv4
// address. An empty or unresolvable name is the same as nothing, so the answer is 0.
int ConnectionMgr::IsSameHost(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return 0;
    if (strcasecmp(a, b) == 0) return 1;
    qxString first(a), second(b);
    return ResolveHostAddress(first) && ResolveHostAddress(second) && strcmp(first.GetText(), second.GetText()) == 0;
}

int ConnectionMgr::LocalReadsOverSftp(const ConnectionDetails& master, ConnectionDetails& record) {
    if (record.fileread_directorsftp != 1 && record.errfileread_directorsftp != 1 &&
        record.auditfileread_directorsftp != 1)
        return 0;
    const char* host = record.mysql.GetHost();
    // On the master's own host the local files are the right ones, so the modes stay as copied.
    if (IsSameHost(master.mysql.GetHost(), host)) return 0;
    std::string logs;
    // Switches one log from mode 1 (local) to 0 (SFTP) and notes its name for the log line. With
    // the query logs and the error log switched, logs reads "query logs, error log".
    auto overSftp = [&](int& mode, const char* what) {
        if (mode != 1) return;
        mode = 0;
        logs += logs.empty() ? what : std::string(", ") + what;
    };
    overSftp(record.fileread_directorsftp, "query logs");
    overSftp(record.errfileread_directorsftp, "error log");
    overSftp(record.auditfileread_directorsftp, "audit log");
    // A master's login on its own host was moved to the replica's by the caller; an empty one
    // goes to the replica's host for these reads.
    if (!record.host_system.GetLength()) record.host_system.SetAs(host);
    qxLogError(kSource, __LINE__, -1, master.name.GetText(),
               "Discovery: %s is not the host of '%s', which reads its %s as files of this machine: the replica "
               "reads its own over SFTP as %s@%s:%d",
               host, master.name.GetText(), logs.c_str(), record.username_system.GetText(),
               record.host_system.GetText(), record.port_system > 0 ? record.port_system : 22);
    return 1;
}

// Flag 0 with a master derives the record first, and a refusal there stops the registration. In
// other cases the record is taken as complete.
int ConnectionMgr::Add(const ConnectionDetails* master, ConnectionDetails& record, int flag) {
    if (!g_ConfigMgr) return 0;
    if (flag == 0 && master && !DeriveReplicaRecord(*master, record, 0)) return 0;
    std::function<void(const char*)> observer;
    {
        std::lock_guard<std::mutex> hold(g_addObserverLock);
        // The observer is copied under the lock and called after its release, so it can take its
        // time or replace itself without a deadlock.
        observer = g_addObserver;
    }
    if (observer) observer(record.name.GetText());
    return Add(record);
}

// Keeps the existing tags, their order and their spelling, and appends what is missing, without
// regard to case: "web db" with "DB prod" gives "web db prod".
std::string ConnectionMgr::MergeTags(const char* have, const char* add) {
    std::string out = have ? have : "";
    std::vector<std::string> present = SplitWords(have);
    for (const std::string& tag : SplitWords(add)) {
        bool there = false;
        for (const std::string& own : present)
            if (strcasecmp(own.c_str(), tag.c_str()) == 0) there = true;
        if (there) continue;
        // Remembering the new tag here keeps one that occurs twice in add from being appended
        // twice.
        present.push_back(tag);
        if (!out.empty() && out.back() != ' ') out += " ";
        out += tag;
    }
    return out;
}

// Looks for a monitored server at address, which must be resolved already. Returns 1 when there is
// none, 0 when one was found and its tags were merged, and 255 when one was found with the same
// tags.
int ConnectionMgr::MergeIntoExistingServer(const char* address, const char* tags, const char* masterHost,
                                           qxString& name) {
    if (!g_ConfigMgr) return 1;
    HostCache local;
    // During a replica walk the shared cache is used; a call from elsewhere gets one that lives as
    // long as the call.
    HostCache& cache = m_hostCache ? *static_cast<HostCache*>(m_hostCache.get()) : local;
    const int count = g_ConfigMgr->GetConnectionCount();
    for (int i = 0; i < count; ++i) {
        ConnectionDetails record;
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
        const std::string& resolved = cache.ResolveServer(record);
        if (resolved.empty() || strcasecmp(resolved.c_str(), address) != 0) continue;

        const std::string master = masterHost ? masterHost : "";
        // Must be worked out before the tags are merged, as the return value depends on how they
        // were at the start.
        const int same = strcasecmp(record.tags.GetText(), tags ? tags : "") == 0;
        if (!same) record.tags.SetAs(MergeTags(record.tags.GetText(), tags).c_str());
        record.is_repl = 1;
        if (!master.empty() && !HasToken(record.master_server.GetText(), master, ",")) {
            if (record.master_server.GetLength()) record.master_server.Add(",");
            record.master_server.Add(master.c_str());
        }
        name.SetAs(record.name);
        std::string oldName = record.name.GetText();
        // The record is saved first and then handed to the running configuration; the second step
        // is skipped when the first fails. A failure is logged but still counts as found, so the
        // caller does not register the same host a second time.
        if (!g_ConfigMgr->SaveConnectionDetails(record) || !g_ConfigMgr->EditConnection(record, oldName.c_str(), 0))
            qxLogError(kSource, __LINE__, -1, oldName.c_str(), "MergeIntoExistingServer: Unable to save '%s'",
                       oldName.c_str());
        else {
            qxString line;
            line.Sprintf("Replica '%s' (%s) is monitored already; its master list is now %s", oldName.c_str(), address,
                         record.master_server.GetText());
            qxLogMsg(line.GetText());
        }
        return same ? 255 : 0;
    }
    return 1;
}
