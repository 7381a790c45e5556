// ConfigList: the server list held inside ConfigMgr: a fixed array of 2048 server records kept
// sorted by name without regard to case, the count of slots in use, the SMTP, SNMP and LDAP
// records, the marks of the start-up migrations (old shared events file, new preferences file),
// the configuration directory and the INI values the preferences migration writes, and the
// schema-version helpers every migration step uses.
//
// The list has no lock of its own: ConfigMgr's server-list lock guards every operation (read for
// lookups and copies, write for changes). Readers take copies (GetEntry); writers replace whole
// entries (SetEntry). Every listed entry owns its record's runtime part; copies share it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "src/qxstring.h"

// Metric names with their values, handed to a server's latest-value maps; a collector that
// holds the name as the process's shared copy gives it (shared), which the map then shares.
struct LatestValueItem {
    const char* name;
    const LastValue* value;
    const qxInternedName* shared = nullptr;
};
using LatestValueList = std::vector<LatestValueItem>;

class qxDictionary;
class qxSQLite;

class ConfigList {
public:
    enum { kMaxEntries = 2048 };

    // 2048 empty records, count 0.
    ConfigList();
    // Tears down the runtime part of every listed entry, then frees the records.
    ~ConfigList();
    ConfigList(const ConfigList&) = delete;
    ConfigList& operator=(const ConfigList&) = delete;

    // 1 once an events migration of this start has moved the events of the old shared
    // events.data into a server's own file.
    int m_oldEventsImported = 0;
    // 1 once an events migration of this start failed to do so (the old file must stay).
    int m_oldEventsImportFailed = 0;
    // 1 when the preferences migration created preferences.config at this start.
    int m_newPreferences = 0;

    // The old shared events.data may be deleted: an import succeeded at this start and none
    // failed.
    int IsOldEventsMigrated() const { return m_oldEventsImported && !m_oldEventsImportFailed; }

    // The configuration directory (preferences.config and the old shared events.data).
    void SetConfigDir(const char* dir) { m_configDir.SetAs(dir ? dir : ""); }
    const char* GetConfigDir() const { return m_configDir.GetText(); }
    // <configuration directory>/<name>
    void GetConfigFilePath(const char* name, qxString& out) const;

    // Values of "Qorval.ini" that the preferences migration writes: Default_landing_page,
    // Server_warmup_time and the five per-view server counts (Overview, Dashboard, Monitors,
    // Threads, CompareConfig; each 1 to 20).
    void SetIniPreferences(const char* landingPage, int warmupTime, const int serverCounts[5]);
    const char* GetIniLandingPage() const { return m_landingPage.GetText(); }
    int GetIniWarmupTime() const { return m_warmupTime; }
    int GetIniServerCount(int view) const;

    // --- Schema versions (every file of the system carries one row in [schema_version]) ---

    // Reads the first row of [schema_version] as the number "maj.min" into *version.
    // 1 with a row; 0 (no line, *version unchanged) when the table cannot be read or is empty;
    // a failed step is logged.
    static int InternalGetExistingSchemaVersion(qxSQLite& db, double* version, int logErrors);
    // Replaces the version row by (maj.min, major, minor). 1 or 0.
    static int SetSchemaVersion(qxSQLite& db, const char* major, const char* minor);
    // Adds the current version (8.95) to a file that holds no version row yet; an existing
    // version, also a lower one, is kept. 1 or 0 (logged).
    static int WriteCurrentSchemaVersion(qxSQLite& db);
    // 1 when the file has a table of that name.
    static int IsTableExists(qxSQLite& db, const char* table);
    // 1 when the table has a column of that name.
    static int IsColumnExists(qxSQLite& db, const char* table, const char* column);
    // Prepares, steps once and finalizes one statement; a failure is logged with SQLite's text.
    static int ExecSQLiteQuery(qxSQLite& db, const char* sql);
    // Logs the error text the connection holds after a failed call ("[DB: path] message").
    static void LogSQLiteError(qxSQLite& db, int line);

    // --- The old shared events.data of the configuration directory ---

    // 1 when the old file exists and holds a table named events. The file is never created.
    int IsEventDbExists();
    // The old file's version; 1, or 0 with *version unchanged (no file, no version table).
    int ReadOldEventsSchemaVersion(double* version);
    // The server's directory name taken from the path of its events.data.
    static int GetServerIdFromEventsPath(qxSQLite& db, qxString& id);
    // Copies the server's groups, counters and events from the old file, attached to db as
    // "oldevents", inside the caller's open transaction. 1 or 0 (logged).
    int ImportOldEvents(qxSQLite& db);

    // --- The server list ---

    int GetCount() const { return m_count; }
    void SetCount(int n);
    // Index of the first entry (0 to count - 1) whose name equals the record's name / the name
    // without regard to case; -1 when none.
    int FindIndexByName(const ConnectionDetails& record) const { return FindIndexByName(record.name.GetText()); }
    int FindIndexByName(const char* name) const;
    // Copies entry index into out (the copy rules of CopyDetails with partial 0, and the Google
    // and MariaDB cloud texts whatever the cloud kind). 0 (out unchanged) for an index outside
    // 0 to count - 1.
    int GetEntry(int index, ConnectionDetails& out) const;
    int GetEntryByName(const ConnectionDetails& record, ConnectionDetails& out) const;
    int GetEntryByName(const char* name, ConnectionDetails& out) const;
    // The first entry whose directory id equals id without regard to case.
    int GetEntryByDirectoryId(const char* id, ConnectionDetails& out) const;
    // Read access to an entry for the list lock's holder; null outside 0 to count - 1.
    const ConnectionDetails* PeekEntry(int index) const;

    // Stores the record into slot index (0 to 2047) with a full CopyDetails when its name is not
    // listed or listed at that index; otherwise 0 and nothing changes. A slot from count on is
    // emptied first and takes the record's runtime part. A listed slot keeps its own directory
    // and runtime part: a server's directory and runtime objects never change while it is
    // listed, and a refused or stored record's runtime part is never torn down here.
    int SetEntry(int index, const ConnectionDetails& record);
    // SetEntry at index count, then count + 1; 0 when the list is full or SetEntry refuses.
    int AddEntry(const ConnectionDetails& record);
    // SetEntry of newRecord at the slot of selector's name; 0 when that name is not listed.
    int ReplaceEntryByName(const ConnectionDetails& selector, const ConnectionDetails& newRecord);
    // Tears down the named entry's runtime part (entry lock taken for writing) and moves every
    // later entry one slot down; 0 when the name is not listed.
    int RemoveEntry(const ConnectionDetails& record) { return RemoveEntry(record.name.GetText()); }
    int RemoveEntry(const char* name);
    // Sorts slots 0 to count - 1 ascending by name without regard to case.
    void SortByName();
    // Tears down the runtime part of every entry 0 to count - 1. Returns 1.
    int DestroyRuntimeObjects();
    void DestroyRuntimeObjectsAt(int index);
    // Tears down the runtime part a record holds: entry lock taken for writing; the event
    // manager, cache manager, events, cells and session registry freed; the maps and the
    // collection lock freed; the entry lock released and freed. Every pointer becomes null.
    // Only for the runtime part of a list entry or of a fresh record that was never listed.
    static void DestroyRecordRuntimeObjects(ConnectionDetails& record);
    // Copies src into dest member by member; texts by value, runtime members by pointer.
    // partial 1 leaves out the identity members (name, directory, MySQL parameters, is_repl, the
    // query-log and error/audit-log settings, master_server and the owned objects). Cloud texts
    // follow src's cloud kind; the MariaDB replication flag is never copied.
    static void CopyDetails(ConnectionDetails& dest, const ConnectionDetails& src, int partial);

    // The setters: find the named entry, change a copy, store it back at the same index. A name
    // that is not listed gives 0 (1 for SetCollectionState and SetPlatform) and changes nothing.
    // Earliest sample time: set when the stored one is 0, force is given or time is lower.
    int SetMinimumCollectionTime(const ConnectionDetails& record, int time, int force);
    int SetCollectionState(const ConnectionDetails& record, int state);
    int SetInnoDBSupport(const ConnectionDetails& record, const char* text);
    // The platform flag keeps a non-zero value, else takes flag; basedir is always replaced.
    int SetPlatform(const ConnectionDetails& record, int flag, const char* basedir);
    // Only while the entry is marked supported: version supported = value, the message, and
    // is_capture 0. An entry already unsupported is left as it is (1).
    int SetUnsupportedServer(const ConnectionDetails& record, int value, const char* message);
    int SetResolvedHost(const ConnectionDetails& record, const char* address);
    int SetResolvedTunnelHost(const ConnectionDetails& record, const char* address);
    // Keeps nothing: the flag is never carried by a copy (the replication page asks the server).
    int SetMariaDBReplication(const ConnectionDetails& record, int flag);
    // For every item of table (metric name -> LastValue) whose flag is 1: the name is replaced in
    // the entry's latest MySQL values (system 0) or latest system values (system 1) by a new
    // StringPair of the item's value and difference texts. The maps are shared by every copy.
    int PublishLatestValues(const ConnectionDetails& record, const qxDictionary& table, int system);
    // The same for the listed items only (metric name, value): the items of a round that
    // changed, so the caller's lock is held for those alone.
    int PublishLatestValues(const ConnectionDetails& record, const LatestValueList& items, int system);
    // The items of table whose flag is 1, for the call above.
    static void CollectFlaggedValues(const qxDictionary& table, LatestValueList& items);

    // Opens (creating when missing) mysql.data, system.data, udo.data, cache.data and
    // events.data in dir and creates their tables. 1, or 0 at the first failure (logged).
    static int CreateServerDatabases(const char* dir, const ConnectionDetails& record);
    // Test hook: CreateServerDatabases fails to open the file of that name (null: none).
    static void SetServerDatabaseFailForTest(const char* fileName);

    // The channel records (guarded by the server-list lock as well).
    SmtpDetails m_smtpDetails;
    SnmpDetails m_snmpDetails;
    LdapDetails m_ldapDetails;

private:
    ConnectionDetails* Slot(int index) const { return m_entries[index]; }
    // Records come in blocks of kBlock, made when a slot of the block is first taken into use
    // (a list of a few servers does not build two thousand empty records at every start).
    void EnsureSlots(int upTo);
    void ResetSlot(int index);

    enum { kBlock = 64 };
    std::unique_ptr<ConnectionDetails[]> m_storage[kMaxEntries / kBlock];
    ConnectionDetails* m_entries[kMaxEntries] = {};
    int m_count = 0;
    qxString m_configDir;
    qxString m_landingPage;
    int m_warmupTime = 10800;
    int m_serverCounts[5] = {10, 10, 10, 10, 10};
    // Where FindIndexByName last found each name (folded to lower case): a hint checked against
    // the slot's name at every use, so entries that moved, left or were renamed are found by
    // the scan again. Readers share the list lock, so the hints have a lock of their own.
    mutable std::mutex m_nameHintsLock;
    mutable std::unordered_map<std::string, int> m_nameHints;
};

// Compares two server names as the list does: ASCII letters folded to lower case, then unsigned
// bytes; null reads as the empty name.
int CompareServerNames(const char* a, const char* b);

// The earliest sample time of the server: the smallest server_timestamp of mysql.data and, for
// a Linux server, of system.data, over the files that hold samples (0 when none does). Stored in
// record.earliestSampleTime. 1, or 0 when a file cannot be read (logged).
int InternalGetMinimumCollectionTime(ConnectionDetails& record);
// Adds the server's open events of events.data to the counters: type 3 to counterA, types 2 to
// counterB. 1 when at least one row came back.
int UpdateEventTable(const ConnectionDetails& record, int& counterA, int& counterB);
// connected = server_is_connected of the newest timestamp_master row of mysql.data, when there
// is one. 1 when the statement ran.
int UpdateServerConnectedState(const ConnectionDetails& record, int& connected);
