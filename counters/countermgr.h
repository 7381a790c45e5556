// CounterMgr: the counter manager: every counter group with its counters, the property
// catalogue and the script files, over the two counter definition files: the user's
// "Counters.def" in the configuration directory (with the shipped copy attached as
// pristine_db) and the shipped "../res/Counters.def" on its own. One instance, created on the
// start-up path while main is the only thread and destroyed by the stop routine after
// ConfigMgr.
//
// Locks: the manager's "CntrGrpMgr", then a group's, then a counter's, never re-entered. The
// property catalogue has a small lock of its own, so that saving a counter (which holds the
// manager and counter locks) can look property ids up.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "counters/countergroup.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

struct CounterSchemaStep;

class ConnectionDetails;
class qxEvent;
class qxJSContext;
class UserMgr;

// The notifier's hand in an alert-only walk of EvaluateAllMonitors (alerts/eventmgr.cpp), on the
// walking thread: told of every script file the context runs and when they all ran, asked before
// each planned counter whether its last result is kept (its statement, Uptime gate included, is
// then not run) and told when a counter's statement starts and ends (reads between are its own).
// A walk without a plan (a test's script in place of the counters) calls Unplanned.
class CounterRunObserver {
public:
    virtual ~CounterRunObserver() = default;
    virtual void ScriptFile(const char* name, const std::shared_ptr<const std::string>& bytecode,
                            const qxString& text) = 0;
    virtual void ScriptFilesDone() = 0;
    virtual bool Keep(const PlannedCounter& counter) = 0;
    virtual void Begin(const PlannedCounter& counter) = 0;
    virtual void End() = 0;
    virtual void Unplanned() = 0;
    // The counter begun last ran past its share of the round's time (before End).
    virtual void OutOfTime() {}
};

class CounterMgr {
public:
    // The definition schema of this build: "1.56".
    static constexpr const char kSchemaMajor[] = "1";
    static constexpr const char kSchemaMinor[] = "56";
    static constexpr const char kSchemaText[] = "1.56";

    // Start-up: creates the instance (once). Call while no other thread exists.
    static CounterMgr* CreateInstance();
    // The instance. Created at start-up; a first use later is a fault (asserted in debug
    // builds, and the instance is then created under a lock).
    static CounterMgr* GetInstance();
    // The instance or null, without the start-up assertion.
    static CounterMgr* PeekInstance();
    // Deletes the instance and empties its slot.
    static void DestroyInstance();

    virtual ~CounterMgr();
    CounterMgr(const CounterMgr&) = delete;
    CounterMgr& operator=(const CounterMgr&) = delete;

    // Opens the shipped and the user definition file (PathMgr's paths), creates or upgrades
    // the user file, marks conflicting user counters and loads properties, script files,
    // groups and counters. 0 when the user file cannot be created or upgraded or the property
    // catalogue cannot be read.
    int Initialize();
    // The same on explicit paths (a test or a benchmark); the files are opened once.
    int Initialize(const char* shippedPath, const char* userPath);

    // ---- definition file -------------------------------------------------------------------
    // The user file has every table at the current schema (created or upgraded). 1/0.
    int CreateTables();
    static int TableExists(qxSQLite& db, const char* table);
    // Runs the upgrade steps newer than the stored version, each with its version row in one
    // transaction. 1 when the file ends at (or above) the current schema (a newer file runs
    // nothing and logs one line), 0 when the stored version cannot be read, -1 when a step
    // failed (the version of the last good step stays).
    int RunSchemaUpgrades();
    static int InternalGetExistingSchemaVersion(qxSQLite& db, double& version);
    int vIsSchemaVersionSame();
    int vUpdateSchemaVersion();
    int vIsLatestAppVersion();
    int vUpdateAppVersion();
    int vResolveAndMarkCounters();
    int vLoadResolvedCounters();
    int LoadAllProperties(int source);
    int GetPropertyId(const char* name);
    int IsScriptProperty(const char* name);
    int InsertGroupDetailsToLocalSQLite(int groupId, int groupType, const char* name, int sequence, int enabled,
                                        int dirty);
    void GetMaxGroupIdAndSequence(int& maxId, int& maxSequence, int groupType);
    // Saves a counter (table: entry name to qxString value) into the group of that name,
    // creating the group when there is none. 1/0.
    int SaveCounterToGroup(qxDictionary& table, const char* groupName, const char* counterName, int counterId,
                           int groupType);

    // The CREATE statements of the definition tables, in creation order, null-terminated.
    // The user copy and the shipped copy are made with the same texts; for property_master
    // the user copy takes the copy of the shipped table, the shipped copy kPropertyTable.
    static const char* const* TableStatements();
    static constexpr const char kPropertyTable[] =
        "CREATE TABLE IF NOT EXISTS `property_master` (`property_id` INTEGER NOT NULL, "
        "`property_name` VARCHAR(255) NOT NULL, `property_is_js` INTEGER(1) NOT NULL DEFAULT '0', "
        "PRIMARY KEY (`property_id`))";
    // The digest of a counter from the rows of db's main schema: Md5Hex of its name and its
    // property values in ascending property id, joined by "|" (the cosmetic properties 0, 1, 3
    // and 14 left out; empty when the counter has no such row). stmt keeps the prepared seed
    // query between calls (finalize it when done). 1, or 0 on an SQLite failure.
    static int ComputeCounterDigest(qxSQLite& db, sqlite3_stmt** stmt, int groupId, int counterId, qxString& md5);

    // ---- loading -----------------------------------------------------------------------------
    int LoadAllCounters(int source, int requireValid);
    int LoadAllCountersFromGroup(const char* groupName, int source, int requireValid);
    int LoadCounter(int groupId, int counterId, int source, int skipConflicted);
    // Reads "js/init.js" (or the named file) from the resource pack into the script files.
    void LoadScriptFiles(const char* name = nullptr);
    // The text of a loaded script file; 1 when present.
    int GetScriptFile(const char* name, qxString& out);

    // ---- lookups and changes -----------------------------------------------------------------
    CounterGroup* GetGroup(int groupId);
    CounterGroup* GetGroupByName(const char* name);
    // 1 when the counter group exists and is enabled and its counter is enabled, else 0.
    int IsCounterEnabled(int groupId, int counterId);
    int IsCounterEnabledForServer(int groupId, int counterId, const char* disabledGroups);
    static int IsGroupInList(const char* list, int groupId);
    int IsGroupExists(int groupId);
    void GetCounterDetails(int groupId, int counterId, qxDictionary& table);
    int GetGroupType(int groupId);
    int GetCounterSequence(int groupId, int counterId);
    // Copies the group's name; out untouched when there is no such group.
    void GetGroupName(int groupId, qxString& out);
    void GetCounterName(int groupId, int counterId, qxString& out);
    void GetCounterMd5(int groupId, int counterId, qxString& out);
    void EnableGroup(int groupId);
    void DisableGroup(int groupId);
    void SetGroupSequence(int groupId, int sequence);
    void RemoveEmptyGroups();
    int UseUserDefinitions(qxSQLite& db);
    int UsePristineDefinitions(qxSQLite& db);
    // kind 0 BEGIN IMMEDIATE, 1 END, 2 ROLLBACK on db. 1/0.
    int HandleTransaction(int kind, qxSQLite& db);
    // The ids of every group in key order with its counters: "gid:cid,cid;gid:...".
    void DescribeForTest(qxString& out);

    // Appends the object statement of every enabled counter of every enabled group, groups
    // and counters in key order, as an evaluation builds them. The number of statements.
    int AppendAllCounterStatements(qxString& out, const char* groupFlags);

    // A transaction of the definition-file writers on db: when db borrows the manager's user
    // connection, that connection's write lock is held from Begin to End. End commits
    // (commit 1) or rolls back. 1/0.
    static int BeginDefinitionTransaction(qxSQLite* db);
    static int EndDefinitionTransaction(qxSQLite* db, int commit);

    // 1 for the detail entries of a saved counter ("group", "name", "Enabled", "Sequence",
    // "EnableDisableOnly"), any letter case.
    static int IsCounterDetailKey(const char* name);
    // 1 and the default text of an optional property.
    static int GetDefaultPropertyValue(const char* name, qxString& out);

    // ---- generic functions (counters/countermgrfunctions.cpp) ------------------------------
    // The script every evaluation runs before "js/init.js", made of the generic functions.
    static constexpr const char kHelperScript[] = "js/helperfunctions.js";
    int LoadGenericFunctions(int source);
    int LoadResolvedGenFuncs();
    int vResolveAndMarkGenericFunctions();
    int IsGenericFunctionsModified();
    // Writes one function into the user file and memory: its id (a new one when funId is 0),
    // or 0 when refused (a name that is no script identifier, parameters that are not a comma
    // list of identifiers, a name another function has) or when the write failed.
    int EditGenericFunctions(int funId, const char* funName, const char* funParam, const char* funValue);
    // Re-reads one function from the shipped (0) or user (1) file: a missing row drops it, an
    // SQLite failure keeps the copy in memory. 1 unless the read failed.
    int ReloadFuncFromSqlite(int source, int funId);
    void RemoveGenericFunction(int funId);
    int GetNextGenericFunctionId();
    // Rebuilds "js/helperfunctions.js" from the table and swaps the shared snapshot. 1.
    int BuildHelperFunctionsScript();
    // The one text builder of the helper script, also used by the definition-file builder:
    // "\nfunction <name>(<param>)\n{\n<body>\n}\n" appended for one function.
    static void AppendHelperFunction(std::string& out, const char* name, const char* param, const char* body);
    // The key of a function in the table: "<name>_<id>" (compared without regard to case).
    static std::string GenericFunctionKey(const char* name, int id);
    // The pieces of a list split at separator, each trimmed of blanks; an empty or blank text
    // gives none.
    static std::vector<std::string> SplitList(const char* text, char separator);
    // 1 for a script identifier (no reserved word); 1 for an empty list or a comma list of
    // identifiers with blanks around them.
    static int IsScriptIdentifier(const char* text);
    static int IsParameterList(const char* text);
    // The ready flag: 1 when the in-memory script is served in place of the pack's own file.
    int IsGenericFunctionsReady();
    void SetGenericFunctionsReady(int value);
    // The text of "js/helperfunctions.js", or null when there is none: an immutable snapshot
    // the caller shares, so the text stays valid while it is sent, whatever happens meanwhile.
    std::shared_ptr<const std::string> GetHelperFunctionsScript();
    int GetGenericFunctionAsJson(qxString& out, int funId);
    int GetGenericFunctionsAsJson(qxString& out);
    // Test hook: the busy time-out of the user connection in milliseconds.
    void SetUserBusyTimeoutForTest(int milliseconds);

    // ---- dashboards (counters/countermgrdashboards.cpp) -------------------------------------
    int LoadDashBoardDetails();
    int HandleMigrationFrom7_0to7_01();
    int GetDashboardDimensionsJson(const char* name, qxString& out);
    // Appends the dashboards in key order. userOnly 0: "\"<name>:<user flag>\"" with the name
    // JSON-escaped, joined by ","; 1: the user dashboards' names joined by ",". Always 1.
    int GetDashboardList(qxString& out, int userOnly);
    // 1 when a dashboard of that name exists (any letter case); else "Dashboard not found"
    // (code -1) and 0.
    int IsDashboardExists(const char* name);
    int GetDashboardMySQLCharts(int mode, const char* name, qxDictionary& keys, qxString& charts);
    int GetDashboardSystemCharts(int mode, const char* name, qxDictionary& keys, qxString& charts);
    // Each change is one transaction on the user file; the table changes after the commit.
    int CreateDashboard(const char* name, const char* mysqlCharts, const char* systemCharts);
    int EditDashBoard(const char* oldName, const char* newName, const char* mysqlCharts, const char* systemCharts,
                      const char* multiSize, const char* singleView);
    int StoreDashBoardResizePref(const char* name, const char* height, const char* width, int single,
                                 const char* chartKey);
    int RemoveDashboard(const char* name);

    // ---- editing and change detection (counters/countermgredit.cpp) --------------------------
    // A saved counter arrives as a property list: a qxDictionary (names without regard to case)
    // from property name to qxString value, plus the detail entries (IsCounterDetailKey).
    //
    // 1 when the saved definition equals the shipped one: the user's counter row and content
    // rows were removed in one transaction and the counter reloaded from the shipped file. 0
    // when the definitions differ, a comparison could not run, or the removal failed (the
    // user's copy then stays as it was).
    int RevertIfSameAsPristine(int groupId, int counterId, int sequence, const char* groupName,
                               const char* counterName, int enabled, qxDictionary& properties);
    // The comparisons with the shipped file. Each answers 1 (changed) also when its query
    // cannot run, so that no user copy is ever removed on a failed comparison.
    int IsCounterGroupChanged(int groupId, const char* groupName);
    int IsCounterDetailsChanged(int groupId, int counterId, int sequence, const char* counterName, int enabled);
    int IsNoOfCounterPropertyChanged(qxDictionary& properties, int groupId, int counterId);
    int IsPropertyListChanged(qxDictionary& properties, int groupId, int counterId);
    // The shipped properties of a counter (name to qxString value). 1 when the query ran.
    int GetPristineCounterProperty(int groupId, int counterId, qxDictionary& out);
    // Deletes of the user file's counter_master row, respectively content rows. 1/0.
    int DeleteCounterFromLocalDB(int groupId, int counterId);
    int DeleteAllPropertiesFromLocalDB(int groupId, int counterId);
    // Both deletes in one transaction. 1 when both succeeded and the transaction committed.
    int DeleteCounterAndProperties(int groupId, int counterId);
    // Writes the user's copy of an existing counter: the group row (given name, enabled), the
    // counter row with the md5 of the definition the user edited and its content rows, in one
    // transaction; the counter is reloaded after the commit. false when the group or the
    // counter is missing or the write failed. groupType is not used.
    bool EditCountersDetails(qxDictionary& properties, const char* groupName, const char* counterName, int groupId,
                             int counterId, int groupType);

    // ---- JSON of counters and groups (counters/countermgrjson.cpp) ---------------------------
    int GetCountersOfTypeAsJson(qxString& out, int type);
    // "<group>\n<counter>" of every enabled monitor of an enabled group whose Value script
    // contains text (the figures a collection problem leaves unread).
    std::vector<std::string> MonitorsReading(const char* text);
    int GetCounterDetailsAsJson(int groupId, int counterId, qxString& out);
    int GetGroupsAsJson(qxString& out, int filter);
    int GetChartsAsJson(qxString& out, int withCaption, int filter);

    // Appends the conflicted counters of dashboard chart groups (types 1 and 2) as "gid:cid"
    // items, each after text already in out preceded by "+" (counters/countermgredit.cpp).
    void GetUnResolvedCounters(qxString& out);

    // ---- notification exceptions (counters/countermgrexceptions.cpp) -----------------------
    // An exception silences the notifications of one counter for one server (by its directory
    // id) or for every server carrying one tag. Rows of notification_modified in the user
    // file, mirrored in a table keyed "<gid>_<cid>_<dir>_<tag>" (letter case ignored).
    struct NotificationException {
        int groupId = 0;
        int counterId = 0;
        std::string serverDir;  // empty in a tag exception
        std::string tag;        // empty in a server exception
    };
    // Loads every exception of the user file (start-up). 1, or 0 when a query failed to prepare.
    int PopulateFromSqlite();
    // 0 when an exception covers the server (its directory, or one of its blank-separated tags
    // without regard to case), else 1.
    int IsNotificationEnabled(int groupId, int counterId, const ConnectionDetails& server);
    // 1 when that exact exception exists: by directory when one is given, else by tag.
    int HasNotificationException(int groupId, int counterId, const char* serverDir, const char* tag);
    // Writes (once) or deletes one exception on db, a connection to the user file; the table
    // follows the file. Null directory or tag is written as empty text. 1/0.
    int AddNotificationExceptions(qxSQLite* db, int groupId, int counterId, const char* serverDir, const char* tag);
    int RemoveNotificationExceptions(qxSQLite* db, int groupId, int counterId, const char* serverDir,
                                     const char* tag);
    // Adds (add 1) or removes the exceptions of one counter for every (directory, tag) pair of
    // targets in one transaction on the user connection, under the manager's write lock; the
    // table changes only after the commit. 1 done; 0 when the row of targets[failedAt] failed
    // (rolled back, nothing changed); -1 when the transaction could not begin or commit.
    int ChangeNotificationExceptionsList(int add, int groupId, int counterId,
                                         const std::vector<std::pair<std::string, std::string>>& targets,
                                         size_t& failedAt);
    // Removes the exceptions named by the keys of two tables ("<gid>_<cid>_<dir>" and
    // "<gid>_<cid>_<tag>", the tag being everything after the second "_") in one transaction;
    // the table changes only after the commit. 0 with message set when a removal failed.
    int RemoveNotificationExceptionsList(const qxDictionary& serverKeys, const qxDictionary& tagKeys,
                                         qxString& message);
    // Every exception of a counter, or the server exceptions of a deleted server. 1/0.
    int RemoveCounterNotificationExceptions(int groupId, int counterId);
    int RemoveNotificationExceptionsOnServerDelete(const char* directoryId);
    int GetNotificationExceptionCount();
    // The exceptions the session's user may see as a JSON array (Server, ServerDir, TagName,
    // MonitorGroup, GID, Monitor, CID), in key order.
    void GetNotificationExceptionsAsJson(const qxString& sessionKey, qxString& out);
    // Leaves in keys (removal keys as RemoveNotificationExceptionsList takes them; isTag for the
    // tag table) only the exceptions that list shows the session's user.
    void KeepVisibleExceptionKeys(const qxString& sessionKey, qxDictionary& keys, int isTag);

    // ---- evaluation (counters/countermgrevaluate.cpp) ---------------------------------------
    // Every evaluation runs in a context the caller prepared (its error reporter, the object
    // tree of one server); a failing script reaches that reporter with its file name. A set
    // stop event (tested between files, groups and counters) ends a walk.
    //
    // The script files in key order ("js/helperfunctions.js" before "js/init.js"), or only the
    // named one (an unknown name evaluates nothing and gives 1). The files are loaded and the
    // helper script built first when the table is empty. 1 when every evaluated file succeeded.
    int EvaluateScriptFiles(qxJSContext* cx, const char* name, qxEvent* stop);
    // The script files, then every selected counter of the enabled monitor groups into
    // "_ALL_COUNTERS", then "SortCounters();". Modes 0 and 5 select every enabled counter, 1
    // and 3 those with an Uptime, 6 those with a WarmUpRequired; alertOnly leaves out counters
    // without an AlertCondition, and a failing counter is then skipped (the walk goes on);
    // alertOnly 2 also leaves out the counters of Catalog "System" (a test's own script sees
    // the global _QvLeaveOutSystem true then). groupFlags: the groups whose counters show "MGD".
    // 1/0.
    int EvaluateAllMonitors(qxJSContext* cx, const char* groupFlags, qxEvent* stop, int mode, int alertOnly,
                            CounterRunObserver* runs = nullptr);
    // 1 when a script text (a counter's members, a script file) names nothing through which a
    // result could depend on more than the values it reads from the tree. which 1: outside
    // string literals and comments no identifier Date, random, eval, Function, constructor,
    // __proto__, getPrototypeOf, Object, JSON, in, arguments, and no "this["; which 2: none of
    // the result arrays (_ALL_COUNTERS ...), obj or SortCounters (what other counters left); 3
    // both. A text that fails keeps a notifier from reusing results (see CounterRunObserver).
    static int NamesOnlyStoredReads(const char* text, size_t length, int which = 3);
    // A counter that runs past its share of a batch's time (a page's, an alert round's: see
    // qxJSTimeBudget) fails alone: it shows this value, and the batch goes on with the others.
    static constexpr const char kOutOfTimeValue[] = "(n/a)";
    // The log line of such a counter, with its name ("Group -- Counter"); server may be null.
    static void LogCounterOutOfTime(const char* server, const char* counter);
    // The script files, then the chart counters of one side (systemCharts: type 2, else 1) of
    // the dashboard (null: every dashboard chart), by chart kind in modes 0 and 1. 1/0; 0 and
    // "Dashboard not found" for an unknown dashboard.
    int EvaluateDashboardCounters(qxJSContext* cx, int systemCharts, int mode, const char* dashboard);
    // The enabled groups of one type, then "SortCounters();" when the last group succeeded. The
    // result of the last group (0 when there is none); 1 without "SortCounters();" when the
    // stop event is seen.
    int EvaluateGroupsOfType(qxJSContext* cx, int type, const char* groupFlags, qxEvent* stop, int mode,
                             int alertOnly, const char* dashboard);
    // One counter's statement, named by its group's name and the counter id as line. 1/0.
    int EvaluateCounterJS(qxJSContext* cx, int groupId, int counterId);
    // Test hook: a script run in place of the counters by EvaluateAllMonitors (named
    // scriptName in error reports), which leaves "_ALL_COUNTERS" itself; null clears it.
    static void SetEvaluationScriptForTest(const char* script, const char* scriptName);
    // Called at the start of every EvaluateAllMonitors with the group flags it was given.
    static void SetEvaluationHookForTest(void (*hook)(const char* disabledGroups));
    // Test hook: replaces the text of a script file (null text removes it; a null name empties
    // the table, as after a pack that could not be read).
    void SetScriptFileForTest(const char* name, const char* text);
    // How many times a script file was compiled (the bytecode is kept per file text).
    int GetScriptCompileCountForTest() const { return m_scriptCompiles.load(); }
    // Counter statements compiled so far by every manager (their bytecode is shared).
    static int GetStatementCompileCountForTest();
    // The comma list of MySQL (system 0) or system (1) chart ids of a dashboard. 1, or 0 when
    // there is no such dashboard.
    int GetDashboardChartList(const char* name, int system, qxString& out);

    // ---- variable extraction and realtime evaluation (counters/countermgrvariables.cpp) -------
    // The variable table of history evaluations: a unique qxDictionary(0,
    // qxDictionary::DeleteEntry) from the metric names that expressions name to tables
    // (qxDictionary(0, qxDictionary::DeleteEntry)) of sample id text to qxString value, which the
    // range reader fills (ResolveMgr::GetMetricValuesForCounterInTimstampRange). A name is added
    // once, with an empty table; a name already present keeps its table.
    //
    // The metric names of expressions, matched without regard to case: "Qorval", then two dotted
    // words of letters, then a dotted name of letters, digits and underscores. Compiled once per
    // process.
    static constexpr const char kVariablePattern[] = "Qorval\\.[a-z]*\\.[a-z]*\\.[a-z_0-9]*";
    // The name a history evaluation reads the MySQL availability from; never taken from an
    // expression.
    static constexpr const char kMySQLAvailableVariable[] = "Qorval.MySQL.Custom.Available";
    // Adds the names of one counter's expression ("value" in a monitor group, "seriesvalues" in a
    // chart or realtime group), and its Uptime text as it is. true when the expression was scanned
    // to its end; false when the group (logged) or the expression is missing or the stop event
    // is set.
    bool ExtractCounterVariables(qxDictionary& variables, int counterId, int groupId, qxEvent* stop);
    // Matches pattern (PCRE options) once from the start of text with offsets (30 integers): the
    // match count, negative for no match, -1 when the pattern does not compile.
    static int MatchVariablePattern(const char* text, const char* pattern, int* offsets, int options);
    // The names of every enabled counter of the first realtime group in key order (later realtime
    // groups are not read).
    void ExtractRealtimeCounterVariables(qxDictionary& variables);
    // The names of the listed counters (keys "<group id>_<counter id>", in key order), after
    // kMySQLAvailableVariable when skipAvailable is 0. Nothing when the stop event is set.
    void ExtractVariablesOfCounters(const qxDictionary& counterList, qxDictionary& variables, int skipAvailable,
                                    qxEvent* stop);
    // The script files, then every enabled realtime group into "_REALTIME_COUNTERS" in the
    // caller's context. 1/0.
    int EvaluateRealtimeCounters(qxJSContext* cx);
    // Each listed counter ("<group id>_<counter id>", key order) in the caller's context, which
    // ran the script files; counters of disabled groups are skipped. 1 when every evaluation
    // succeeded (an empty list too); 0 for an unknown group, a failed evaluation or a stop.
    int EvaluateCounterList(qxJSContext* cx, const qxDictionary& counterList, qxEvent* stop);
    // The charts of one dashboard of every enabled group of groupType (1 MySQL, 2 system) as one
    // JSON array. false (out untouched) without a name; false with "[]" and "Dashboard not
    // found" for an unknown dashboard.
    bool GetDashboardGroupsAsJson(int groupType, const char* dashboardName, qxString& out);
    // Test hook: called with the group id of every group lookup the walks above make.
    static void SetGroupLookupHookForTest(void (*hook)(int groupId));

    // Test hook: the upgrade step of that version (for instance "1.52") fails after its
    // statements ran, inside its transaction; null clears it.
    static void SetFailSchemaStepForTest(const char* version);

protected:
    CounterMgr();

private:
    struct PropertyInfo {
        int id;
        int isJs;
    };
    int OpenFiles(const char* shippedPath, const char* userPath);
    void SetLoggers();
    qxSQLiteDB* Source(int source) { return source == 1 ? &m_userDb : &m_shippedDb; }
    // A step with its version row, in a transaction of its own or in the caller's.
    int RunUpgradeStep(qxSQLite& db, const CounterSchemaStep& step, int ownTransaction);
    int UpgradeFrom(qxSQLite& db, double stored, int ownTransactions);
    CounterGroup* FindGroupUnlocked(int groupId);
    int SetGroupEnabled(int groupId, int enabled, const char* caller);
    int EnsureScriptFiles(qxEvent* stop);
    // The caller holds the read lock.
    CounterGroup* LookUpGroupLocked(int groupId);
    bool ExtractCounterVariablesLocked(qxDictionary& variables, int counterId, int groupId, qxEvent* stop);
    // The caller holds the read lock.
    int EvaluateScriptFilesLocked(qxJSContext* cx, const char* name, qxEvent* stop);
    // Runs a script file in cx from its bytecode, compiled once per text of the file.
    int RunScriptFile(qxJSContext* cx, const char* name, const qxString& text);

    DefinitionLock m_lock{"CntrGrpMgr"};
    qxSQLiteDB m_shippedDb;
    qxSQLiteDB m_userDb;
    int m_opened = 0;
    qxString m_shippedPath;
    qxString m_userPath;
    qxDictionary m_groups{0, qxDictionary::DeleteEntry};       // "%d" -> CounterGroup
    qxDictionary m_scriptFiles{0, qxDictionary::DeleteEntry};  // name -> qxString
    struct CompiledScript {
        std::string source;
        std::shared_ptr<const std::string> bytecode;
    };
    std::mutex m_compiledLock;
    std::map<std::string, CompiledScript> m_compiled;  // script file name -> its compiled text
    std::atomic<int> m_scriptCompiles{0};
    qxRWLock m_propertyLock{"CounterProperties"};
    qxDictionary m_properties{0, qxDictionary::DeleteEntry};  // name -> PropertyInfo
    sqlite3_stmt* m_groupRowStmt = nullptr;                   // on the user connection
    struct Dashboard;
    int GetDashboardCharts(int mode, const char* name, qxDictionary& keys, qxString& charts, int groupId);
    int WriteSingleViewRows(qxSQLite& db, qxDictionary& sizes, int dashboardId, int firstRowId);
    int CommitDashboardChange(const char* oldName, const char* name, Dashboard* entry,
                              const std::function<int(qxSQLite&)>& write);
    // Sets out to a JSON array of the non-empty pieces that piece appends for each group, in key
    // order under the read lock.
    void SetGroupArray(qxString& out, const std::function<void(CounterGroup&, qxString&)>& piece);
    void PutDashboardEntry(const char* oldName, const char* name, Dashboard* entry);
    int AppVersionRowMissing();
    qxDictionary m_dashboards{0, qxDictionary::DeleteEntry};  // name -> Dashboard
    qxDictionary m_functions{0, qxDictionary::DeleteEntry};   // "<name>_<id>" -> GenericFunction
    int m_functionsReady = 0;
    int m_migrateDashboards = 0;  // the user file had no app_version row at this start
    sqlite3_stmt* m_functionStmt = nullptr;  // the kept insert of EditGenericFunctions
    std::shared_ptr<const std::string> m_helperFunctions;
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    // Notification exceptions by key (guarded by m_lock).
    std::map<std::string, NotificationException, NoCaseLess> m_exceptions;
    // An exception of a tag the user may edit servers with, or of a server the user may see
    // (or that is no longer in the server list); the server's name into serverName.
    static int IsExceptionVisible(UserMgr& users, const qxString& sessionKey, const char* serverDir, const char* tag,
                                  std::string* serverName);
    // One DELETE of notification_modified on db (no lock, no table change). 1/0.
    int DeleteExceptionRow(qxSQLite& db, int groupId, int counterId, const char* serverDir, const char* tag);
    int InsertExceptionRow(qxSQLite& db, int groupId, int counterId, const char* serverDir, const char* tag);
    // Writes (add 1) or deletes one exception on db under the locks; the table follows. 1/0.
    int ChangeOneException(int add, qxSQLite* db, int groupId, int counterId, const char* serverDir, const char* tag);
    // Enters one exception into the table (the caller holds the write lock).
    void RememberException(int groupId, int counterId, const char* serverDir, const char* tag);
    // The kept statements of the comparisons and deletes of an edit (guarded by m_lock written).
    enum EditStatement { kGroupRowStmt, kCounterRowStmt, kPropertyValuesStmt,
                         kDeleteCounterStmt, kDeletePropertiesStmt, kEditStatementCount };
    sqlite3_stmt* m_editStmts[kEditStatementCount] = {};
    // The kept statement of a slot, prepared on db at its first use; null (logged as caller's
    // failure) when it cannot be prepared.
    sqlite3_stmt** EditStatementSlot(EditStatement slot, qxSQLite& db, const char* caller);
    // One delete of the user's rows of a counter (kDeleteCounterStmt or kDeletePropertiesStmt)
    // without lock or transaction (the caller holds both); alone: under both locks itself.
    int DeleteUserRows(qxSQLite& db, EditStatement slot, int groupId, int counterId);
    int DeleteUserRowsAlone(EditStatement slot, int groupId, int counterId);
    // Looks a row up in the shipped file through a kept statement: 1 found, 0 missing, -1 when
    // the statement could not run (logged under caller's name).
    int FindShippedRow(EditStatement slot, const char* caller,
                       const std::function<void(qxSQLite&, sqlite3_stmt**)>& bind);
    // One group_master row of the user file on db through *stmt (prepared at first use).
    static int WriteGroupRow(qxSQLite& db, sqlite3_stmt** stmt, int groupId, int groupType, const char* name,
                             int sequence, int enabled, int dirty);
};
