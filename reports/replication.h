// Replication: the web object of the replication topology page. Per request it asks every
// registered replica the user may see for its replication status and every registered master
// found that way for its binary-log status, on a bounded pool of request-scoped threads
// (INI Replication_threads, default 32), links replicas to masters by host and port (else by
// the master's server_id or its list of registered replicas) and lays
// the servers out as a tree (row, level, parent rows, leaf). A replica's status statement runs
// under a watchdog that kills it on a second connection when it has not answered in time.
// Nothing is kept between requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxHttpRequest;
class qxMysql;

class Replication : public ObjectBase {
public:
    Replication(qxHttpRequest* request, int passThrough);
    ~Replication();

    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // "GetSlaveData": the tree with every status row of each replica; "GetSlaveTableData": each
    // server once with its first status row. Both need the Replication tab; any other action
    // answers an empty body.
    void Dispatch(const qxString& action);
    // Collects, lays out and writes the reply; firstRowOnly 1 for the table form. 1.
    int BuildTopology(int firstRowOnly);

    // One server's data: a replica's status rows, its masters and its own binary-log status, or
    // a master's binary-log status.
    struct ServerData;
    // One row of the layout.
    struct Row {
        std::string server;
        int rowId = 0;
        int levelId = 0;
        std::string parentId;
        int isLeaf = 0;
        int serverType = 0;
    };

    // Time limits of the status queries: the watchdog's wait before it kills a statement and
    // the connect and read time-outs (seconds) of every connection.
    struct Timing {
        uint32_t watchdogMs = 10000;
        int connectSeconds = 10;
        int readSeconds = 60;
    };
    // Test hooks: other limits (null: the defaults above) and a pool size in place of the INI
    // key's (0: the INI key).
    static void SetTimingForTest(const Timing* timing);
    static void SetPoolSizeForTest(int threads);
    // Column names of a MySQL 8.4 status row as the page knows them: every "Source" becomes
    // "Master" and every "Replica" becomes "Slave".
    static std::string OlderColumnName(const char* name);

private:
    struct CaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    typedef std::map<std::string, std::vector<std::string>, CaseLess> ChildrenMap;

    void CollectServerData(int firstRowOnly);
    std::string ResolveMasterName(const std::string& host, int port);
    // The master of a replica's status row that host and port did not find, by server_id and
    // the masters' lists of their replicas (others: the masters of its other rows); empty when
    // none or more than one fits.
    std::string MasterByServerId(const ServerData& replica, size_t row, const std::vector<std::string>& others) const;
    // The next master to start a tree at: the first in name order that is no replica of another
    // master left in the children map, else (only cycles left) the first.
    std::string NextRoot() const;
    // Removes a master from the children map, keeping m_asChild in step.
    void EraseMaster(const std::string& name);
    // Sets every row's level_id from the links once the rows are laid out: 0 for a row without a
    // parent row, else one more than its deepest parent's; in a cycle the link back to the row
    // the walk entered it by does not count, so that row heads the cycle.
    void SetLevels();
    void AddTree(const std::string& root);
    void WalkChildren(const std::string& name, int depth, int parentRow, std::vector<std::string>& visited);
    int AddRootRow(const std::string& name);
    int AddChildRow(const std::string& name, int depth, int parentRow, std::vector<std::string>& visited);
    void AddOrphanRow(const std::string& name);
    // Appends a row (its id the next position); its index.
    int NewRow(const std::string& name, int level, const std::string& parentId, int isLeaf, int serverType);
    bool IsLinked(const std::string& child, int parentRow) const;
    int FindRow(const std::string& name) const;
    const ServerData* FindData(const std::string& name) const;
    void WriteReply();

    struct ListEntry;
    int m_firstRowOnly = 0;
    std::vector<std::unique_ptr<ListEntry>> m_list;
    std::vector<std::unique_ptr<ServerData>> m_replicas;
    std::vector<std::unique_ptr<ServerData>> m_masters;
    ChildrenMap m_children;
    // For each name, how many masters left in m_children (other than itself) list it as a child.
    std::map<std::string, int, CaseLess> m_asChild;
    std::vector<Row> m_rows;
    std::map<std::string, int, CaseLess> m_rowIndex;
};
