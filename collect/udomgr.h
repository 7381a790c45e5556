// UdoMgr: the custom-object manager and its scheduler thread. One instance, created on the
// start-up path while main is the only thread; destroyed by the stop routine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collect/udo.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxString;
struct CloudMetricInfo;
struct UdoScheduler;

class UdoMgr {
public:
    // Start-up: creates the instance (once). Call while no other thread exists.
    static UdoMgr* CreateInstance();
    // The instance. Created at start-up; a first use later is a fault (asserted in debug
    // builds, and the instance is then created under a lock).
    static UdoMgr* GetInstance();
    // The instance or null; never creates it.
    static UdoMgr* PeekInstance();
    // Deletes the instance and empties its slot. Always 1.
    static int DestroyInstance();

    virtual ~UdoMgr();
    UdoMgr(const UdoMgr&) = delete;
    UdoMgr& operator=(const UdoMgr&) = delete;

    // --- The scheduler of the custom SQL objects (collect/udoscheduler.cpp) ---
    // Starts the scheduler and its pool of collection workers when it does not run, a server
    // is listed and a custom SQL object is defined; otherwise nothing. Called at start-up,
    // after an object or a server was added and when collection is switched on.
    void StartCollection();
    // Stops the scheduler: running queries are killed from a second connection, the workers
    // joined and every collector dropped, so the next start builds new ones. Nothing when
    // stopped.
    void StopCollection();
    int IsRunning() const;
    int IsCollectionRunning() const { return IsRunning(); }
    // The pause handshake around a change of the object maps: RequestPause, then WaitPaused
    // (1 once the scheduler holds or when it does not run, 0 after timeoutMs), change, Resume.
    void RequestPause();
    int WaitPaused(int timeoutMs);
    void Resume();

    // Test and benchmark hooks. The clock of the due decisions (null: time()); a collection
    // replaced by a function (null: the real one); the pool size (0: the INI setting
    // "Custom_sql_workers", default 8); the number of passes done and the wall time of the
    // last; a wake-up of the sleeping scheduler.
    static void SetClockForTest(int64_t (*clock)());
    typedef int (*CollectHook)(const Udo& object, const ConnectionDetails& server, qxEvent* stop);
    static void SetCollectHookForTest(CollectHook hook);
    static void SetPoolSizeForTest(int size);
    uint64_t GetPassCountForTest() const;
    uint64_t GetLastPassNsForTest() const;
    void WakeForTest();
    int GetCollectorCountForTest() const;
    // 1 when nothing is queued and no collection runs.
    int IsIdleForTest() const;

    // --- Custom objects (collect/udomgr.cpp) ---
    // The schema version of the user's Udo.def that this program writes.
    static constexpr const char* kUdoSchemaVersion = "1.07";
    // The object of that kind (UdoObjectType) and name (any letter case), or null. The record
    // stays valid for the holder also when an edit replaces it in the map.
    std::shared_ptr<Udo> FindUdo(int type, const char* name) const;
    // The objects of a kind in name order (letter case ignored).
    void GetUdos(int type, std::vector<std::shared_ptr<Udo>>& out) const;
    int GetUdoCount(int type) const;
    // The property id text ("%d") of a property name (any letter case) into out; 1, or 0 with
    // out empty when the shipped property table has no such name.
    int GetPropertyId(const char* name, qxString& out) const;

    // Test hooks: a manager on the given files, apart from the instance; a schema step of that
    // version (e.g. "1.06") fails after its statements ran (null: none).
    static std::unique_ptr<UdoMgr> CreateForTest(const char* localPath, const char* shippedPath);
    static void SetFailingSchemaStepForTest(const char* version);

    // --- Lists of the custom-object pages (collect/udomgrlists.cpp), JSON texts ---
    // Every object of a kind in name order; 1 when out is not empty.
    int ListUdos(int type, qxString& out) const;
    int ListSqlUdos(qxString& out) const { return ListUdos(kUdoSql, out); }
    int ListAwsUdos(qxString& out) const { return ListUdos(kUdoAws, out); }
    int ListGcsUdos(qxString& out) const { return ListUdos(kUdoGcs, out); }
    int ListSkyUdos(qxString& out) const { return ListUdos(kUdoSky, out); }
    // "[<the custom SQL object>]", "[]" when there is none of that name. Always 1.
    int GetSqlUdoJson(const char* name, qxString& out) const;
    // The objects only the user's file holds; out is left as it was when there is none.
    int LoadCustomUdos(qxString& out) const;
    // Customised shipped objects not in conflict (resolved) or in conflict (unresolved), each
    // value with its shipped "orig_" value; out is left as it was when there is none. 1, or 0
    // when the file could not be read (logged).
    int LoadResolvedUdos(qxString& out) const { return LoadCustomisedUdos(0, out); }
    int LoadUnresolvedUdos(qxString& out) const { return LoadCustomisedUdos(1, out); }
    // The number of conflicted objects (the last one counted when the count fails; error then
    // says why).
    int GetUnResolvedUdoCount(qxString& error);

    // --- Editing (collect/udomgredit.cpp) ---
    // The request's parameters in arrival order; those named as properties (any letter case)
    // make the object's property set (of a repeated one the last value).
    typedef std::vector<std::pair<std::string, std::string>> UdoParams;
    // Adds an object of the kind (id out: the new id, never one given before) or edits the one
    // with that id (the property set replaced; a shipped object sent with its shipped values
    // and name goes back to the shipped form). A custom SQL object needs a positive
    // "collectionInterval" and one read statement in "sql"; a name another object of the kind
    // holds is refused. The file is written first, then memory. 1, or 0 with message.
    int AddNewUdo(int type, const UdoParams& params, const char* name, int& id, int adding, qxString& message);
    // The quoted duplicate-name message of a kind ("\"Custom SQL with this name already exists!\"").
    static void DuplicateNameMessage(int type, qxString& message);
    // Custom SQL objects: "enabled" written with the object's properties, then set in memory.
    int EnableOrDisableUdo(const char* name, int enable, qxString& message);
    // Deletes the object of that name and kind; a shipped one comes back in its shipped form.
    int DeleteUdo(const char* name, int type, qxString& message);
    // Drops the user's rows of the named objects (shipped ones come back in the shipped form).
    int DiscardUserChanges(const std::vector<std::string>& names, int type, qxString& message);
    // Keeps the user's versions of conflicted objects (id, or with id 0 the names): conflicted
    // 0 and the shipped md5 of now in the file, the user's values in memory.
    int AcceptUserChanges(int id, const std::vector<std::string>& names, int type, qxString& message);
    // Test hook: the content rows of a write fail (the write is rolled back).
    static void SetFailContentWriteForTest(int fail);

    // --- Lookups (collect/udomgrcloudlookup.cpp) ---
    // Over the enabled objects of a kind that apply to the server ("servers" empty, missing,
    // "all" or a comma list naming it, each piece trimmed, any letter case), in name order.
    // names = the AWS object names joined by ","; always 1.
    int GetAwsUdoNamesForServer(const char* serverName, qxString& names);
    // Inserts name -> CloudMetricInfo (name, metricType, metricKind, valueType, unit) for each
    // such Google (MariaDB cloud) object; out must free with qxDictionary::DeleteEntry.
    // Always 1.
    int GetGcsUdoMetricsForServer(const char* serverName, qxDictionary& out);
    int GetSkyUdoMetricsForServer(const char* serverName, qxDictionary& out);
    // 1 when an enabled object of the kind named as the metric (cut at its first "_status",
    // for AWS also at its first "_unit") applies to the server.
    int IsAwsMetricEnabled(const char* metric, const char* serverName);
    int IsGcsMetricEnabled(const char* metric, const char* serverName);
    int IsSkyMetricEnabled(const char* metric, const char* serverName);
    // Kind, value type and unit of the Google (MariaDB cloud) object with that id; 1 when found.
    int GetGcsMetricDetails(int id, CloudMetricInfo& out);
    int GetSkyMetricDetails(int id, CloudMetricInfo& out);
    // The custom SQL object of that name (any letter case), or null; the holder keeps it alive.
    std::shared_ptr<Udo> FindSqlUdo(const char* name) const { return FindUdo(kUdoSql, name); }

    // Test hook: the cloud objects of the instance replaced by those of a JSON text
    //   {"aws": [{"name": "CPUUtilization", "enabled": 1, "servers": "all"}, ...],
    //    "gcs": [{"name": ..., "metricType": ..., "metricKind": ..., "metricValueType": ...,
    //             "metricUnit": ..., "enabled": 1, "servers": ...}, ...], "sky": [...]}
    // ("enabled" missing counts as 1), as records with ids from 900 in the maps the lookups
    // read; null or "": every cloud object removed. A process with the test hooks
    // (service/testhooks.h) started with QORVAL_TEST_CLOUD_OBJECTS naming such a file gets them
    // at start-up. 1, or 0 when the text is no JSON object (the cloud objects are then
    // removed) or there is no instance.
    static int SetCloudObjectsForTest(const char* json);
    int ReplaceCloudObjectsForTest(const char* json);

protected:
    UdoMgr();

private:
    UdoMgr(const char* localPath, const char* shippedPath);
    void Construct(const char* localPath, const char* shippedPath);
    void LoadCloudObjectsFileForTest();
    int LoadCustomisedUdos(int conflicted, qxString& out) const;
    // Editing helpers; the Locked ones run under the write lock.
    int PropertiesOf(const UdoParams& params, std::map<int, std::string>& out) const;
    std::shared_ptr<Udo> FindByIdLocked(int type, int id) const;
    void RemoveLocked(int type, const Udo& object);
    void PutLocked(int type, std::shared_ptr<Udo> object);
    int ShippedMd5(qxSQLite& db, int id, qxString& md5);
    int NextUserId(qxSQLite& db);
    int WriteRowsLocked(qxSQLite& db, int id, const char* name, int type, const std::map<int, std::string>& props,
                        qxString& md5);
    int DeleteRowsLocked(qxSQLite& db, int id);
    template <class Change>
    int InTransaction(qxSQLite& db, qxString& message, Change change);
    int LoadShippedLocked(int id, int type);
    int IsUnchangedFromShippedLocked(int id, const std::map<int, std::string>& props, const char* name);
    int UserIdByName(qxSQLite& db, const char* name, int type);
    void StopScheduler();
    void SchedulerThread();
    void WorkerThread();
    // One pass; returns how long the scheduler may sleep before the next (milliseconds).
    int RunPass();
    int StartDueCollections(const std::shared_ptr<Udo>& object, int64_t now);
    void SweepCollectors();
    int HoldIfPauseRequested();
    // Start-up steps (see docs/custom-objects.md).
    int OpenDefinitionFiles(const char* localPath, const char* shippedPath);
    int vPrepareSchema();
    int InitDefinitions();
    int InternalGetExistingSchemaVersion(double& version, int& present);
    int RunSchemaSteps(double stored);
    int vUpdateSchemaVersion(const char* version);
    int vIsLatestAppVersion();
    int vResolveAndMarkUdos();
    int ClearConflictsOfDroppedObjects();
    int vLoadUserObjects(int type);
    int LoadAUdo(int id, int source, const char* name, const char* md5, int type);
    int LoadUdoProperties();
    qxDictionary* MapOf(int type) const;

    qxSQLiteDB m_localDb;
    qxSQLiteDB m_shippedDb;
    int m_attached = 0;
    // 1 when the user's file comes from a newer program: it is only read.
    int m_localNewer = 0;
    // name -> std::shared_ptr<Udo>, one map per kind; property name -> id text.
    mutable qxDictionary m_sqlUdos{0, qxDictionary::DeleteEntry};
    mutable qxDictionary m_awsUdos{0, qxDictionary::DeleteEntry};
    mutable qxDictionary m_gcsUdos{0, qxDictionary::DeleteEntry};
    mutable qxDictionary m_skyUdos{0, qxDictionary::DeleteEntry};
    qxDictionary m_properties{0, qxDictionary::DeleteEntry};

    mutable qxRWLock m_lock{"UdoMgr"};
    std::unique_ptr<UdoScheduler> m_scheduler;
    mutable std::atomic<int> m_unresolved{0};
};
