// EventLog: the web object behind the alerts page. It lists a server's alerts page by page,
// shows one alert, closes or reopens one alert or every alert of a server, and answers the
// page's two status questions: low disk space under the program's own directories and whether
// the last notification round failed. Every action that names a server needs the caller's
// access to it; closing and reopening need the close-alert right as well.
#pragma once

#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;

class EventLog : public ObjectBase {
public:
    EventLog(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory: runs the request's "_action" and sends the reply. 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the handler of the action (letter case ignored); any other action leaves the default
    // status and an empty body.
    void ProcessAction(const char* action);

    void GetEventData();
    void EventDetails();
    void HandleEnableOrIgnoreAlert();
    void OpenOrCloseAllAlerts();
    void GetQorvalDiskUsage();
    void GetNotificationFailure();

private:
    const char* Param(const char* name) const;
    // 1 when the session's user may see the server (by name); else the reply is set to FAILURE
    // "Permission denied!!".
    int RequireServer(const char* serverName);
    // The same for a server named by its directory id; an unknown id answers the internal-error
    // failure.
    int RequireServerByDir(const char* serverId, qxString& serverName);
    void Fail(const char* text);
    void AnswerJson(const qxString& json);
};
