// The request dispatcher and the route table.
#include "web/requestdispatch.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "alerts/webobjects.h"
#include "collect/webobjects.h"
#include "counters/webobjects.h"
#include "querylog/webobjects.h"
#include "registry/webobjects.h"
#include "reports/webobjects.h"
#include "counters/countermgr.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/servicemgr.h"
#include "service/webobjects.h"
#include "sniff/webobjects.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "src/qxsqlite.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"
#include "web/webobjects.h"

// Turns each HTTP request into a redirect, a file from the resource pack, or a call to a web
// object's factory. DispatchRequest checks the startup gate first, then tries static files, then
// the session, and only then searches this table by the "_object" parameter. The order matters:
// pages such as the login page must load before a session exists. A request that names no object
// uses row 0, so the first entry must stay first, and the null row ends the search.
const ObjectFactoryRow ObjectFactoryTable[] = {
    {"ConnectionMgr", ConnectionMgrFactory},
    {"Login", UserMgrFactory},
    {"UserMgr", UserMgrFactory},
    {"ShowAll", ShowAllFactory},
    {"CountersEdit", CountersEditFactory},
    {"DashBoard", DashBoardFactory},
    {"DiskUsageInfo", DiskUsageInfoFactory},
    {"DbMaintenance", DbMaintenanceFactory},
    {"Graph", GraphFactory},
    {"PrefMgr", PrefMgrFactory},
    {"VersionMgr", VersionMgrFactory},
    {"ProcessListMgr", ProcessListMgrFactory},
    {"Trend", TrendFactory},
    {"Log", LogFactory},
    {"ShowProblemSQL", ShowProblemSQLFactory},
    {"CustomizeCounter", CustomizeCounterFactory},
    {"CounterVersionMgr", CounterVersionMgrFactory},
    {"CompareConfig", CompareConfigFactory},
    {"TrackConfigChanges", TrackConfigChangesFactory},
    {"EventLog", EventLogFactory},
    {"Replication", ReplicationFactory},
    {"UdoMgr", UdoMgrFactory},
    {"WayBackMachine", WayBackMachineFactory},
    {"QorvalAPI", QorvalAPIFactory},
    {"RealTimeProfilerMgr", RealTimeProfilerMgrFactory},
    {"RealtimeProfilerData", RealtimeProfilerDataFactory},
    {"RoleMgr", RoleMgrFactory},
    {"OverviewMgr", OverviewMgrFactory},
    {"ShowAuditLog", ShowAuditLogFactory},
    {nullptr, nullptr},
};

namespace {

const char kSource[] = "requestdispatch";
// Written without a leading slash, because ServeStaticIfFile strips slashes before names are
// compared.
const char kHelperScript[] = "js/helperfunctions.js";
// Longest file name and extension of a request path that is looked up at all.
constexpr size_t kMaxNamePart = 255;
// Longest name written to the log.
constexpr size_t kMaxLoggedName = 1024;

// These keep their leading slash, as IsStartupAsset compares them with the raw request path.
const char* const kStartupAssets[] = {
    "/mmigrationwaiter.html", "/img/busy.gif", "/img/mark.svg", "/css/qorval_new.css", "/favicon.ico",
    "/lib/jquery-1.12.4.min.js",
};

// These paths look like files but are answered by web objects, so ServeStaticIfFile lets them
// through.
const char* const kExportNames[] = {
    "ExportAsCSV_QueryAnalyzer", "Diagnostics_Connection", "ExportAsCSV_Monitors",
    "ExportAsCSV_RealTime",      "LongRunningQueryLog",    "ExportAsCSV_AuditLog",
};

const char* const kNoCacheFiles[] = {
    "mlogin.html",  "mindex.html",           "mcustomizecounter.html", "mcustomizechart.html",
    "mgenericfunction.html", "mcso.html", "mmonitortrendreports.html", "mmigrationwaiter.html",
    kHelperScript,
};

// Atomic, so that it can be set or removed while requests are being dispatched on other threads.
std::atomic<void (*)(int, const char*)> g_routeObserver{nullptr};

void SendRedirect(qxHttpRequest* request, const char* page) {
    qxString reply;
    reply.Add("HTTP/1.0 302 Found\r\n");
    reply.Add(qxHttpRequest::kSecurityHeaders);
    // Follows the security headers directly, so that block has to end with a line break of its
    // own. The empty line added after the page name closes the headers; there is no body.
    reply.Add("Location: ");
    reply.Add(page);
    reply.Add("\r\n\r\n");
    request->Send(reply);
}

// The not-found answers, with the name in the log (cut, control characters blanked by the logger).
void SendNotFound(qxHttpRequest* request, const std::string& name, const std::string& extension) {
    // The comparison is case-sensitive, so a missing "x.html" leads to the index page while
    // "x.HTML" gets a 404.
    if (extension == ".html")
        SendRedirect(request, "mindex.html");
    else
        request->SendStatusResponse("404 Not Found");
    std::string logged = name.size() > kMaxLoggedName ? name.substr(0, kMaxLoggedName) + "..." : name;
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", logged.c_str());
}

// Keeps a name usable inside a quoted header value: no quotes, backslashes or control bytes.
std::string HeaderSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control bytes.
        // The cast keeps them, so UTF-8 names survive.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') continue;
        out.push_back(c);
    }
    return out;
}

// "logforserver" (any letter case, leading "/"s allowed) names the logging switch.
bool IsServerLoggingSwitch(const char* path) {
    while (*path == '/') ++path;
    return strcasecmp(path, "logforserver") == 0;
}

// The switch is for a session whose user holds all permissions; anyone else gets the answer of
// a missing file, and nothing changes.
void AnswerServerLoggingSwitch(qxHttpRequest* request) {
    qxString sessionKey;
    const qxString* cookie = request->GetHeader("Cookie");
    int allowed = 0;
    // CheckSession can return 1 with an empty key for objects that need no session. The cookie and
    // key tests make sure there is a real session whose user can be checked.
    if (cookie && cookie->GetLength() && CheckSession(qxString("logforserver"), cookie, request, sessionKey) &&
        sessionKey.GetLength()) {
        UserMgr checker(request, 0);
        allowed = checker.ValidateAction(sessionKey, UserMgr::kAllPermissions);
    }
    if (!allowed) {
        // The empty extension selects the plain 404 rather than the redirect used for pages.
        SendNotFound(request, "logforserver", "");
        return;
    }
    ToggleServerLogging(request);
    request->SendStatusResponse("Success");
}

}  // namespace

void SetRouteObserverForTest(void (*observer)(int row, const char* sessionKey)) { g_routeObserver.store(observer); }

// Expects the name without leading slashes and compares letter case exactly.
int IsExportName(const char* name) {
    for (const char* entry : kExportNames)
        if (strcmp(entry, name) == 0) return 1;
    return 0;
}

int IsNoCacheFile(const char* name) {
    for (const char* entry : kNoCacheFiles)
        if (strcmp(entry, name) == 0) return 1;
    return 0;
}

// Expects the path with its leading slash; unlike the two list checks above, letter case does not
// matter.
int IsStartupAsset(const char* path) {
    for (const char* entry : kStartupAssets)
        if (strcasecmp(entry, path) == 0) return 1;
    return 0;
}

// Only the part of the tag before the first underscore is compared: "1700_5" is checked as "1700".
// A null tag is passed on as an empty string. Returns 0 when the client's copy is still current.
int IsStaticFileModified(qxResourceMgr& reader, const char* name, const char* ifNoneMatch, int64_t* storedTime) {
    std::string etag = ifNoneMatch ? ifNoneMatch : "";
    size_t cut = etag.find('_');
    if (cut != std::string::npos) etag.resize(cut);
    return reader.IsModifiedSince(name, etag.c_str(), storedTime);
}

// An empty or missing "name" switches the logging off, so one call serves both directions.
void ToggleServerLogging(qxHttpRequest* request) {
    qxString name;
    name.SetAs(*request->GetParam("name"));
    if (g_ConfigMgr) g_ConfigMgr->SetDebugServer(name.GetText());
    if (name.GetLength())
        qxLogError(kSource, __LINE__, -1, nullptr, "Server level logging is turned on for %s", name.GetText());
    else
        qxLogError(kSource, __LINE__, -1, nullptr, "Server level logging is turned off.");
}

void ServeStaticFile(qxHttpRequest* request, const std::string& name, const std::string& extension) {
    const char* mime = GetMimeType(extension.c_str());
    App* app = GetApp();
    qxSQLiteDB* pack = app ? app->GetResourceDB() : nullptr;
    // An extension without a known MIME type is answered as not found, even if the pack holds such
    // a file.
    if (!mime || !pack) {
        SendNotFound(request, name, extension);
        return;
    }
    qxResourceMgr reader(*pack, g_MainLog);

    // Every connection ends with its reply; saying so keeps HTTP/1.1 clients from sending a
    // second request on it.
    std::string extra = "Connection: close\r\n";
    // The name comes from the request path and goes inside quotes, so HeaderSafe must run on it
    // first.
    if (const char* disposition = GetContentDisposition(extension.c_str()))
        extra += std::string(disposition) + " filename=\"" + HeaderSafe(name) + "\"\r\n";
    const int cacheable = IsNoCacheFile(name.c_str()) ? 0 : 1;

    // The helper script is made from the stored generic functions once they are ready, and is
    // never answered with 304. The user's functions are read where they are edited: only a
    // session with every right gets them; anyone else gets the shipped script of the pack.
    const bool isHelper = strcasecmp(name.c_str(), kHelperScript) == 0;
    std::shared_ptr<const std::string> script;
    if (isHelper) {
        CounterMgr* counters = CounterMgr::GetInstance();
        qxString sessionKey;
        // The conditions are ordered so that the session is looked up only once the functions are
        // ready. If any of them fails, script stays null and the pack's copy is sent further down.
        if (counters && counters->IsGenericFunctionsReady() &&
            FindValidSession(request->GetHeader("Cookie"), sessionKey)) {
            UserMgr checker(request, 0);
            if (checker.ValidateAction(sessionKey, UserMgr::kAllPermissions))
                script = counters->GetHelperFunctionsScript();
        }
    }

    const qxString* ifNoneMatch = request->GetHeader("If-None-Match");
    // The helper script depends on who asks, so a matching tag from the pack says nothing about
    // the copy the client holds.
    if (ifNoneMatch && !isHelper) {
        int64_t stored = 0;
        if (!IsStaticFileModified(reader, name.c_str(), ifNoneMatch->GetText(), &stored)) {
            request->SendStatusResponse("304 Not Modified");
            return;
        }
    }

    // The shared pointer keeps the text alive while it is sent, even if the counter manager
    // replaces its own copy. The time sent along is that of the pack's file, not of the edited
    // functions.
    if (script && !script->empty()) {
        request->SendResponse(script->data(), static_cast<int>(script->size()), mime, extra.c_str(), cacheable,
                              reader.GetFileModificationTime(name.c_str()));
        return;
    }
    std::shared_ptr<const qxResourceEntry> entry = reader.GetEntry(name.c_str());
    // An entry without bytes is treated like a missing one.
    if (entry && !entry->bytes.empty()) {
        request->SendFileResponse(*entry, mime, extra.c_str(), cacheable);
        return;
    }
    SendNotFound(request, name, extension);
}

// Returns 1 when a reply was sent, including a not-found reply, and 0 when the request should go
// on to the web objects. Methods other than GET and the bare "/" always go on.
int ServeStaticIfFile(qxHttpRequest* request) {
    if (request->GetMethod() != qxHttpRequest::kGet) return 0;
    const qxString& path = request->GetPath();
    if (path.EqualsNoCase("/")) return 0;
    // The per-server logging switch takes its server name from the query.
    if (IsServerLoggingSwitch(path.GetText())) {
        AnswerServerLoggingSwitch(request);
        return 1;
    }
    // A query string means a web object, whatever the path looks like.
    if (strchr(request->GetTarget().GetText(), '?')) return 0;

    std::string name(path.GetText(), path.GetLength());
    size_t first = name.find_first_not_of('/');
    // Strips every leading slash: "//js/a.js" becomes "js/a.js", and a path made of slashes alone
    // becomes empty.
    name.erase(0, first == std::string::npos ? name.size() : first);

    size_t slash = name.rfind('/');
    std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
    // The dot is searched in the last path part only, so "v1.2/readme" has no extension. The
    // extension keeps its dot, as in ".html".
    size_t dot = fileName.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);

    if (IsExportName(name.c_str())) return 0;

    if (fileName.size() > kMaxNamePart || extension.size() > kMaxNamePart) {
        SendNotFound(request, name, extension);
        return 1;
    }
    ServeStaticFile(request, name, extension);
    return 1;
}

// Splits the cookie header at "; " and tries each SessionID entry until one validates, so a stale
// entry ahead of a good one does no harm. sessionKey is empty whenever the result is 0.
int FindValidSession(const qxString* cookie, qxString& sessionKey) {
    sessionKey.Clear();
    if (!cookie || !cookie->GetLength()) return 0;
    std::string header(cookie->GetText(), cookie->GetLength());
    size_t from = 0;
    // Equality is allowed because a header ending in "; " leaves from at its very end, where
    // substr still gives an empty piece.
    while (from <= header.size()) {
        size_t end = header.find("; ", from);
        std::string piece = header.substr(from, end == std::string::npos ? std::string::npos : end - from);
        std::string pieceName = piece.substr(0, piece.find('='));
        if (strcasecmp(pieceName.c_str(), "SessionID") == 0) {
            if (!g_SessionMgr) return 0;
            // The candidate is the whole piece, "SessionID=" included, and that is the form in
            // which the key is validated and handed on.
            qxString candidate(piece.c_str());
            // Validate also moves the session's expiry ahead.
            if (g_SessionMgr->Validate(candidate)) {
                sessionKey.SetAs(candidate);
                return 1;
            }
        }
        if (end == std::string::npos) break;
        from = end + 2;
    }
    return 0;
}

int IsTrustedSender(qxHttpRequest& request) {
    qxString user;
    return FindTrustedSender(request, user);
}

// A valid session decides first; the token header is read only without one. On 0 userName is
// empty.
int FindTrustedSender(qxHttpRequest& request, qxString& userName) {
    userName.Clear();
    qxString sessionKey;
    if (FindValidSession(request.GetHeader("Cookie"), sessionKey)) {
        if (g_SessionMgr) g_SessionMgr->GetUserName(sessionKey, userName);
        return 1;
    }
    const qxString* header = request.GetHeader("X-QORVAL-TOKEN");
    if (!header) return 0;
    qxString token;
    token.SetAs(*header);
    token.Trim();
    UserMgr users(nullptr, 0);
    if (users.GetTokenOwner(token.GetText(), userName)) return 1;
    // Clears whatever the failed lookup may have left in the name, so callers never see an owner
    // together with a 0.
    userName.Clear();
    return 0;
}

// A result of 1 does not prove a session: the exempt objects pass with an empty sessionKey, and
// code that needs a user must test the key as well.
int CheckSession(const qxString& object, const qxString* cookie, qxHttpRequest* request, qxString& sessionKey) {
    sessionKey.Clear();
    if (object.EqualsNoCase("Login") || object.EqualsNoCase("VersionMgr")) return 1;

    // A cookie header decides alone. A request for "QorvalAPI" that carries a cookie without a
    // valid session is refused, though the same request without a cookie passes.
    if (cookie && cookie->GetLength()) return FindValidSession(cookie, sessionKey);

    // Without a cookie only the callers that authenticate themselves go on: the JSON interface
    // and the connection interface of the monitored-servers object.
    if (object.EqualsNoCase("QorvalAPI")) return 1;
    const qxString* action = request->GetParam("_action");
    // An empty object counts as "ConnectionMgr" here because DispatchRequest sends it to row 0,
    // which is that object.
    if ((object.GetLength() == 0 || object.Compare("ConnectionMgr") == 0) && action->EqualsNoCase("ConnectionAPI"))
        return 1;
    return 0;
}

// Returns 1 when the reply was sent here, otherwise the result of the login redirect or of the
// chosen factory.
int DispatchRequest(qxHttpRequest* request, int passThrough, void* userData) {
    (void)userData;
    const qxString& path = request->GetPath();

    // Until the gate opens, just the waiting page and its assets are served; every other request
    // is sent to that page.
    if (!ServiceMgr::IsStartupGateOpen()) {
        if (IsStartupAsset(path.GetText()) && ServeStaticIfFile(request)) return 1;
        SendRedirect(request, "mmigrationwaiter.html");
        return 1;
    }
    // Once startup is over, browsers still reloading the waiting page are moved on to the login
    // page.
    if (path.EqualsNoCase("/mmigrationwaiter.html")) {
        SendRedirect(request, "mlogin.html");
        return 1;
    }
    if (ServeStaticIfFile(request)) return 1;

    const qxString* cookie = request->GetHeader("Cookie");
    qxString object;
    object.SetAs(*request->GetParam("_object"));
    qxString sessionKey;
    if (!CheckSession(object, cookie, request, sessionKey))
        return UserMgr::RedirectToLogin(request, passThrough, sessionKey);

    int row = -1;
    if (object.GetLength() == 0) {
        row = 0;
    } else {
        for (int i = 0; ObjectFactoryTable[i].name; ++i) {
            if (object.Compare(ObjectFactoryTable[i].name) == 0) {
                row = i;
                break;
            }
        }
    }
    // An unknown object name is answered with status 200 and a plain text message, not with an
    // error status.
    if (row < 0) {
        qxString reply("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n");
        reply.Add(qxHttpRequest::kSecurityHeaders);
        reply.Add("\r\nUnable to locate Object Factory");
        request->Send(reply);
        return 1;
    }
    // The pointer is loaded once into a local, so the value tested is the value called even if the
    // observer is removed meanwhile.
    if (auto observer = g_routeObserver.load()) observer(row, sessionKey.GetText());
    return ObjectFactoryTable[row].factory(request, passThrough, sessionKey);
}
