// The request dispatcher: decides who answers each parsed request. In order it holds requests
// back while the server list loads (the start-up gate), serves files of the web user interface
// from the resource pack, checks the session cookie, and calls the route-table factory named by
// the parameter "_object".
#pragma once

#include <cstdint>
#include <string>

#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;
class qxResourceMgr;

// One row of the route table: the "_object" name (compared exactly) and its factory.
struct ObjectFactoryRow {
    const char* name;
    ObjectFactory factory;
};
// The 29 rows in their fixed order, ended by a row with a null name.
extern const ObjectFactoryRow ObjectFactoryTable[];
constexpr int kObjectFactoryRows = 29;

// Answers the request completely. The connection thread passes 0 and null. 1, or the
// factory's result.
int DispatchRequest(qxHttpRequest* request, int passThrough, void* userData);

// Serves a GET of a resource name (not "/", no query string, not an export name), and the
// per-server logging switch "logforserver" (with its query; for a session holding all
// permissions, else answered as a missing file). 1 when it answered, else 0.
int ServeStaticIfFile(qxHttpRequest* request);
// Answers with the resource (200 or 304), or the not-found answers: a 302 to "mindex.html" for
// a missing ".html" name, "404 Not Found" for any other; a missing name is logged.
void ServeStaticFile(qxHttpRequest* request, const std::string& name, const std::string& extension);
// 1 when the resource changed since the ETag the browser holds (If-None-Match: the time before
// the first "_"). storedTime receives the resource's time.
int IsStaticFileModified(qxResourceMgr& reader, const char* name, const char* ifNoneMatch, int64_t* storedTime);
// Names that look like files but are answered by web objects ("ExportAsCSV_Monitors" ...).
int IsExportName(const char* name);
// Resources always sent with the no-cache headers ("mlogin.html", "js/helperfunctions.js" ...).
int IsNoCacheFile(const char* name);
// Paths served while the start-up gate is closed (whole path, any letter case).
int IsStartupAsset(const char* path);
// Sets the debug server name from the parameter "name", or clears it when that is empty;
// logs what it did. Answers nothing.
void ToggleServerLogging(qxHttpRequest* request);
// The first "SessionID" piece of the Cookie header that names a live session (its expiry moves
// ahead): 1 with sessionKey holding that piece, else 0 (sessionKey empty). cookie may be null.
int FindValidSession(const qxString* cookie, qxString& sessionKey);
// Whether the sender of a request whose head is read is trusted: with a large body, and with a
// connection of the share the listener keeps for signed-in users. 1 for a live session cookie
// (its expiry moves ahead) or a valid access token ("X-QORVAL-TOKEN"), else 0. Credentials in the
// body do not count, since the body is not read yet.
int IsTrustedSender(qxHttpRequest& request);
// The same, with the user the credential belongs to (its name as stored, for a session or a
// token alike) in userName; 0 with userName empty for an untrusted sender.
int FindTrustedSender(qxHttpRequest& request, qxString& userName);
// The session rule. 1 when the request may go on (sessionKey then holds the validated cookie
// piece, or stays empty for the objects free of the rule), else 0. cookie may be null.
int CheckSession(const qxString& object, const qxString* cookie, qxHttpRequest* request, qxString& sessionKey);

// Test hook: called with the row number and the session key before a factory runs (null: off).
void SetRouteObserverForTest(void (*observer)(int row, const char* sessionKey));
