// CounterMgr: the counter manager: counter definitions, dashboards and the generic script
// functions. One instance, created on the start-up path while main is the only thread and
// destroyed by the stop routine after ConfigMgr.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/qxdictionary.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class CounterMgr {
public:
    // Start-up: creates the instance (once). Call while no other thread exists.
    static CounterMgr* CreateInstance();
    // The instance. Created at start-up; a first use later is a fault (asserted in debug
    // builds, and the instance is then created under a lock).
    static CounterMgr* GetInstance();
    // Deletes the instance and empties its slot.
    static void DestroyInstance();

    virtual ~CounterMgr();
    CounterMgr(const CounterMgr&) = delete;
    CounterMgr& operator=(const CounterMgr&) = delete;

    // Loads the counter definitions and everything kept with them. 1.
    int Initialize();
    // The counters whose customisation no longer resolves, as "group:counter" items joined
    // by "+"; empty when there is none.
    void GetUnResolvedCounters(qxString& out);
    // 1 once the helper-functions script has been built from the stored generic functions.
    int IsGenericFunctionsReady();
    // The text of "js/helperfunctions.js", or null when there is none. The caller keeps its
    // own reference, so the text stays valid while it is sent, whatever happens meanwhile.
    std::shared_ptr<const std::string> GetHelperFunctionsScript();
    // Appends every dashboard in key order under the read lock, with "," before each one
    // after the first. namesOnly 0: "\"name:number\""; 1: the name alone, nothing for a
    // dashboard whose number is 0 (the comma still comes). Always 1.
    int GetDashboardList(qxString& out, int namesOnly);
    // 1 when a dashboard of that name exists (any letter case); else "Dashboard not found"
    // (code -1) and 0.
    int IsDashboardExists(const char* name);
    // 1 when the counter group exists and is enabled and its counter is enabled, else 0.
    int IsCounterEnabled(int groupId, int counterId);
    // Removes the notification exceptions of a deleted server (its directory id). 1 or 0.
    // The exceptions live with the user's counter definitions, which do not exist yet: the
    // call is recorded and succeeds.
    int RemoveNotificationExceptionsOnServerDelete(const char* directoryId);
    // The directory ids passed to RemoveNotificationExceptionsOnServerDelete so far; the list
    // is emptied.
    std::vector<std::string> TakeRemovedExceptionServersForTest();

    // Replaces the dashboard list (names and the number kept with each), as the definition
    // file would give it.
    void SetDashboardsForTest(const std::vector<std::pair<std::string, int>>& dashboards);

protected:
    CounterMgr();

private:
    qxRWLock m_lock{"CounterMgr"};
    qxDictionary m_dashboards{0, qxDictionary::DeleteEntry};  // name -> number (int)
    std::shared_ptr<const std::string> m_helperFunctions;
    std::vector<std::string> m_removedExceptionServers;  // guarded by m_lock
};
