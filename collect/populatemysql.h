// PopulateMySQL: the collector of one monitored MySQL or MariaDB server. One cycle, over one
// kept connection, reads the global status and variables, the security figures, the binary-log
// status, the plugin list and, when switched on, the replica status and the InnoDB deadlock
// report, and stores them into the server's mysql.data in one transaction (SnapshotMgr). It
// also notices restarts and configuration changes and hands them to the server's notifier.
//
// The collection thread creates one per run, calls CreateConfigTables once and Populate every
// interval. The real-time profiler drives the same class on a database of its own
// (AttachDatabase, CollectStatusWithConnection).
//
// Failures: a server that cannot be reached (connect or status statement failing after one
// reconnect) gets one down row and the cycle returns 0; any later statement or store that fails
// rolls the whole cycle back (no down row: the server answered) and the cycle returns 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mysql.h>

#include "collect/errorlogcollector.h"
#include "collect/snapshotmgr.h"
#include "collect/socketcutter.h"
#include "src/qxmysql.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxSQLiteDB;

class PopulateMySQL : public SnapshotMgr, public ErrorLogStore {
public:
    // Statement kinds of RunStatement.
    enum {
        kStatus = 0,
        kVariables = 1,
        kReplicaStatus = 2,
        kBinaryLogStatus = 3,
        kText = 4,
        kInnodbStatus = 7,
        kInnodbSupport = 9,
        kPlugins = 10,
    };

    // The collector works on server (the thread's own copy; not owned).
    explicit PopulateMySQL(ConnectionDetails& server);
    ~PopulateMySQL() override;

    // Prepares mysql.data, loads and publishes the last values, connects and learns the
    // server's replication kind and type. 1 when connected.
    int CreateConfigTables(qxEvent* stopEvent) override;
    // One collection cycle: 1 stored connected, 0 down or failed (see the file comment).
    int Populate() override;

    // Connects (reconnect 1: on a new handle); refuses servers before 4.1 (collection is then
    // switched off in the record). 1 when connected.
    int ConnectToMySQL(qxMysql& connection, int reconnect);
    // Runs the kind's statement (text for kind 4) and keeps its result as the connection's
    // current result. A lost connection (2006, 2013, 4031, 5001) is rebuilt once when
    // allowReconnect is set. 1 with a result; 1 without one for error 1227 (a missing privilege);
    // 0 on failure or stop.
    int RunStatement(int kind, int allowReconnect, const char* text = nullptr);
    // The statement text of a kind for a server (replicationKind 2: MariaDB named connections);
    // null for kind 4 and unknown kinds.
    static const char* StatementText(int kind, int replicationKind, int isMariaDB, long version);
    // The other statement texts the collection sends by itself (the monitoring account's full
    // joins, the start time with 0 seconds, the system zone, the security checks' reads), for
    // the list of this system's own statements (collect/ownstatements.h).
    static void OwnStatementTexts(std::vector<std::string>& out);
    // The security round's accounts read for the columns mysql.user has (names as the server
    // lists them): only the columns the checks use, in a fixed order. AccountsReadColumns gives
    // every column it may name, so the list of own statements knows each form of it.
    static void AccountsReadText(const std::vector<std::string>& columns, qxString& sql);
    static void AccountsReadColumns(std::vector<std::string>& out);
    // The replication connections a server reports: every named connection of MariaDB (the
    // ALL form of the replica status), every channel of MySQL. The count, or -1 when the status
    // could not be read (the client's error number and text stay on the connection).
    static int CountReplicaConnections(qxMysql& connection);
    // RunStatement, StoreMetrics, free. 1 only when both succeeded.
    int CollectAndStore(int kind);
    // Stores the current result of a kind-0, 1, 2, 3 or 10 statement.
    int StoreMetrics(int kind);
    // The cycle's timestamp row: down 1 a down row; else from the status result's Uptime.
    int ReadUptime(int down);
    int StoreTimestamp(const char* uptime, int down);

    // Replication, plugin and security figures.
    int StoreReplicationPrivilegeMessage(const char* prefix);
    int StoreNotReplicating();
    int CollectSecurity();
    // 1 or 0 as the store of name went; -1 when the statement failed.
    int StoreQueryHasRows(const char* name, const char* statement);
    // 1, 0 (a store failed) or -1 (mysql.user could not be read).
    int CollectAccountChecks();

    // Figures of this system's own beside the status (docs/collection.md). The peak of
    // connections since the previous collection from the current status result and the mark
    // the previous collection left; the monitoring account's own full joins from
    // performance_schema, or without it the last figure plus the full joins our connections
    // noted (NoteSessionFullJoins). 0 only when a store failed.
    int StorePeakConnections(const qxString& previousMark);
    int CollectOwnFullJoins();

    // InnoDB status and deadlocks.
    int CollectDeadlocks();
    int ParseLatestDeadlock(const qxString& status);
    int ExtractDeadlockSection(const qxString& status, qxString& section);
    int ParseDeadlockTime(const qxString& section, qxString& time, int& newForm);
    // fields: year since 1900, month 1-12, day, hour, minute, second.
    static void ParseDeadlockTimeFields(const qxString& time, int fields[6], int newForm);
    // The fields as the server wrote them (its system zone's wall clock) as "%a %b %d %Y %X"
    // (C locale), then the zone: named from serverZoneOffset (seconds east of UTC, "UTC+05:30"),
    // or "(the server's zone)" when that is not known. 0 with out empty when the fields make no time.
    static int FormatDeadlockTime(const qxString& time, qxString& out, int newForm,
                                  const int64_t* serverZoneOffset = nullptr);
    // The offset of the server's system zone (the zone of its InnoDB status times), asked on
    // the collection connection at connect; m_haveServerZone 0 when the server did not answer.
    void ReadSystemZoneOffset(qxMysql& connection);
    int AppendDeadlockTransactions(const qxString& section, qxString& report);
    int AppendRollbackLine(const qxString& text, qxString& report);
    int StoreInnodbPrivilegeMessage(const char* prefix);

    // The profiler's use: write into the caller's open database; with skipUptime 1 the next
    // sample only fills the last values.
    void AttachDatabase(const qxSQLiteDB& database, int skipUptime);
    // One sample from a global-status result the caller fetched (handed back afterwards). 1.
    int CollectStatusWithConnection(MYSQL_RES* status, int down);

    // The error-log figures go into this collector's cycle (a stored difference each).
    int StoreErrorLogValue(const qxString& name, const qxString& value) override;
    void GetStoredErrorLogValue(const qxString& name, qxString& out) override;
    // The error-log part of the collector; null until CreateConfigTables started it
    // (errorlog_status 1).
    ErrorLogCollector* GetErrorLogCollector() { return m_errorLog.get(); }

    // Any thread, after the stop event was signalled: shuts down the MySQL socket the cycle may
    // be blocked on and the error log's SFTP connection, so the cycle ends at once.
    void CutBlockingCalls();

    // Test hook: the clock of the timestamp rows (epoch seconds); null restores time().
    static void SetClockForTest(int64_t (*clock)());

    // Full joins of this system's own connections that performance_schema cannot tell apart
    // (it is off): a connection that runs statements with full joins (the real-time profiler's)
    // reports its session's Select_full_join after them, by the server's directory and its
    // connection id; the next collection of that server adds what they grew by since the
    // previous report to Qorval_own_select_full_join. Any thread.
    static void NoteSessionFullJoins(const ConnectionDetails& server, unsigned long connectionId,
                                     int64_t sessionTotal);
    // The full joins noted for the server since the previous call, and forgets them.
    static int64_t TakeSessionFullJoins(const ConnectionDetails& server);

    qxMysql& GetConnection() { return m_connection; }
    // How many times this collector asked the server for each rarely changing answer (tests).
    struct AskedCounts {
        int schemas = 0, accounts = 0, binaryLog = 0, plugins = 0, ownJoins = 0;
    };
    const AskedCounts& GetAskedCounts() const { return m_asked; }
    // Test hook: 1 asks every rarely changing answer every round (today's figures to compare with).
    void SetAskEveryRoundForTest(int on) { m_askEveryRound = on; }
    int IsConnected() const { return m_connected; }
    int64_t GetLastStartTime() const { return m_lastStartTime; }
    int GetReplicationKind() const { return m_replicationKind; }
    // The configuration changes of the last cycle (short name -> ConfigChange); kept until the
    // next cycle starts. Null before the first cycle.
    const qxDictionary* GetConfigChanges() const { return m_configChanges; }

private:
    int Stopped() const;
    long ServerVersion();
    void CloseFile();
    int OpenCycleFile();
    void AddConfigChange(const qxString& name, const char* previous, const char* current);
    int StoreValue(const char* prefix, const char* name, const char* value);
    int StoreMultiSource();
    // Once per run of a server never collected before: a server that reports replication
    // connections is monitored as a replica from this round on.
    void DetectReplica();
    void SendConfigChangeNotices();

    // Error-log collection of the cycle (file, SFTP and cloud sources).
    int InitMySQLErrorLog();
    int StartRdsErrorLogReader();
    int StartGcsErrorLogReader();
    int StartSkyErrorLogReader();
    int CollectErrorLog();
    int StoreRdsErrorLogResults();
    int StoreGcsErrorLogResults();
    int StoreSkyErrorLogResults();
    // Configuration-change notices by mail, Slack and PagerDuty.
    int SendConfigChangeMailForServer(const qxDictionary& changes);
    int SendConfigChangeSlackForServer(const qxDictionary& changes);
    int SendConfigChangePagerDutyForServer(const qxDictionary& changes);

    ConnectionDetails* m_server;
    qxMysql m_connection;
    qxString m_uptime;
    int m_connected = 1;
    int64_t m_lastCollectionTime = 0;
    int64_t m_lastStartTime = 0;
    int m_detectReplica = 0;
    qxDictionary* m_configChanges = nullptr;
    int m_skipUptime = 0;
    int m_lastStatementError = 0;
    int m_storeFailed = 0;
    int m_ownFullJoinsRefused = 0;  // performance_schema refused the per-user figures in this run
    // The columns of mysql.user as this connection's SHOW COLUMNS gave them, and how many more
    // rounds they serve (0: read them): read again on a new connection, every
    // kUserColumnsRounds rounds (an upgrade run under the live server may have added one) and
    // when the account statement names a column the table no longer has.
    static constexpr int kUserColumnsRounds = 60;
    std::vector<std::string> m_userColumns;
    int m_userColumnsLeft = 0;
    // Answers that change rarely (docs/collection.md, "Statements asked when they may have
    // changed"): the accounts (mysql.user), the test schemas (SHOW DATABASES LIKE), the plugins
    // and the binary-log status, and the monitoring account's own full joins (performance_schema's
    // per-user sum). Each keeps the values its last asking stored, in their order,
    // and a round that does not ask stores them again (unchanged values write nothing, as when
    // the server had given the same answer).
    enum { kKeptSchemas, kKeptAccounts, kKeptBinaryLog, kKeptPlugins, kKeptOwnJoins, kKeptCount };
    struct KeptAnswer {
        std::vector<std::pair<std::string, std::string>> values;  // full name, value
        std::string signal;  // the cheap signal's value the last round saw
        int valid = 0;       // values hold a whole answer
        int confirm = 0;     // the signal moved last round: ask once more
        int roundsLeft = 0;  // rounds until it is asked whatever the signal says
    };
    static constexpr int kKeptRounds = 10;
    KeptAnswer m_kept[kKeptCount];
    KeptAnswer* m_recording = nullptr;  // the answer whose stores are being kept
    // 1 when the round asks the statement of an answer (and starts keeping its stores), 0 when it
    // stores the kept values again. signal null: no cheap signal, asked every round.
    int AskKept(int which, const std::string* signal);
    // Ends the keeping of an asked answer; complete 1 keeps it for the rounds to come.
    void EndKept(int which, int complete);
    int ReplayKept(int which);
    void ForgetKeptAnswers();
    // The cheap signal of an answer from the round's status and variables; 0 when there is none.
    int KeptSignal(int which, std::string& out);
    void Keep(const qxString& name, const qxString& value);
    // The security figures' character set is set once per connection: only this collector's own
    // statements run on it, and none of them changes it.
    int m_namesSet = 0;
    AskedCounts m_asked;
    int m_askEveryRound = 0;
    qxString m_versionText;
    long m_version = 0;
    int m_isMariaDB = 0;
    qxString m_path;
    qxString m_name;      // reused for metric names
    qxString m_value;     // reused for values
    qxString m_previous;  // reused for previous values
    std::unique_ptr<ErrorLogCollector> m_errorLog;
    SocketCutter m_cutter;
    int m_mysqlSocket = -1;
    int64_t m_serverZoneOffset = 0;
    int m_haveServerZone = 0;
};
