// ConnectionMgr: the web object of the monitored servers (route-table row "ConnectionMgr", the
// first row, which also answers every request that names no _object).
//
// One object lives on the connection thread's stack for one request. The factory stores the
// session key, runs the action named by "_action" and sends the reply. "_action" is looked up
// without regard to case in the action table (connectionmgr.cpp); a name that is not there, and
// an empty one, go to the form handler ("Create", "Duplicate", "Edit", "Go", "Delete"), which
// sends anything else to the start page "mindex.html".
//
// Actions that are not built yet answer status "FAILURE" with "Not available yet.".
//
// Every server a reply shows is a copy taken out of the server list; servers the session's user
// may not see are left out as if they did not exist. Secrets never leave the process: the
// settings object shows "xxxxxxxxx" in their place.
#pragma once

#include <string>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxHttpRequest;

class ConnectionMgr final : public ObjectBase {
public:
    // The text that stands for a stored secret in the replies (and, posted back, keeps it).
    static const char kMaskedSecret[];

    ConnectionMgr(qxHttpRequest* request, int passThrough);
    ~ConnectionMgr() = default;

    // The route-table factory: builds the object, runs the action and sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

    // Runs the action named by "_action". Always 1.
    int Dispatch();
    // The form actions; anything else is the redirect to "mindex.html". Always 1.
    int HandleForm(const char* action);

    // --- page preferences of the session's user ---
    int Go();
    int GetUserPrefMasterValues();
    int SetServerSelecterType();
    int SetServerSelecterPopupStatus();
    int SetOnboardingPopupStatus();
    int GetDefaultLandingPage();

    // --- server settings JSON ---
    int GetConnectionInfo();
    int GetSelectedServerDetails();
    int GetAllConnectionInfo();
    // Appends the settings object of one server (119 members, secrets masked, texts escaped).
    static void WriteServerJson(const ConnectionDetails& record, qxString& out);

    // The stand-in of actions not built yet. Always 1.
    int NotAvailable();

    // The page index of a "Go" pageType, -1 for a name that is none of the six.
    static int PageTypeIndex(const char* pageType);

private:
    // 1 when the session's user may see the server.
    int MaySee(const ConnectionDetails& record);
};
