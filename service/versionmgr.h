// VersionMgr: the web object "VersionMgr". It tells the browser which version runs and which
// interface options the INI file switches on, and asks the update endpoint (INI key
// Update_check_url, https only; empty: no request is ever made) at most once a day whether a
// newer version exists.
//
// The dispatcher lets it through without a session; it checks the session cookie itself:
// "Version" answers everyone but gives "Install_Id" and the pages' server counts only to a valid
// session, "CheckForUpdates", "DismissUpdate" and "ConfirmUpgradeCheck" send a caller without
// one to the login page, and any other action answers FAILURE "Unknown action.".
//
// The update state (newest and dismissed version, upgrade flag, time of the last check) is
// process-wide, kept under one lock and lost at restart.
#pragma once

#include <cstdint>

#include "web/objectbase.h"

class qxHttpRequest;

class VersionMgr : public ObjectBase {
public:
    VersionMgr(qxHttpRequest* request, int passThrough);

    // Runs the action named by _action (compared without regard to case); an unknown action
    // answers FAILURE with the text "Unknown action.".
    void PerformAction();

    // [{"Version":"8.9.7","OverviewAvailable":...,"OS":"Linux",...}]: eleven members, every
    // value a JSON string, no blanks; "Install_Id" and the five server counts are empty unless
    // forSession.
    void GetVersion(int forSession);
    // dismiss 0: the update record; dismiss 1: the notice of the newest version is dismissed.
    void CheckForUpdates(int dismiss);
    // Tells the endpoint the notice was shown ("&shown=1"); body "[{}]".
    void ConfirmUpgradeCheck();

    // 1 when the request's cookie names a live session (its expiry moves on, as with every
    // request the dispatcher lets through); key receives the session key.
    static int HasValidSession(qxHttpRequest* request, qxString& key);
    // The request URL of the update endpoint: base (Update_check_url without a trailing "/"),
    // "/check_qorvalupdate.php" and the query keys. Empty when base is not an https URL.
    static void BuildCheckUrl(const char* base, qxString& out);
    // Reads an answer "upgrade=<flag>&version=<text>": 1 with the flag and, for a flag other
    // than 0, the version text (digits and dots, at most 32 characters); 0 when the version
    // text is not acceptable.
    static int ParseAnswer(const char* answer, int& flag, qxString& version);

    // Test hooks: the clock of the daily check (null: the real one), and a fresh update state.
    static void SetClockForTest(int64_t (*clock)());
    static void ResetUpdateStateForTest();
};
