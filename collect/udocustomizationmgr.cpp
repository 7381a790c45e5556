// UdoCustomizationMgr: the "UdoMgr" web object.
#include "collect/udocustomizationmgr.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxgcsclient.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "udocustomizationmgr";
const char kRefused[] =
    "You don't have sufficient permission to change custom objects. Contact administrator to obtain permission.";
const char kNotShown[] =
    "You don't have sufficient permission to see custom objects: they are shown to users who may edit servers. "
    "Contact administrator to obtain permission.";

// Strips blanks and tabs only. " db1 " gives b = 1 and e = 3, so three characters from index 1
// remain; a text of nothing but blanks has no b and gives "".
std::string Trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

std::vector<std::string> SplitServers(const char* servers) {
    std::vector<std::string> out;
    // The visitor returns 0 to keep the walk going to the end. Pieces that are empty after
    // trimming are dropped, so "db1, ,db2," gives db1 and db2.
    Udo::ForEachPiece(servers, [&](const char* piece, int length) {
        std::string one = Trimmed(std::string(piece, length));
        if (!one.empty()) out.push_back(one);
        return 0;
    });
    return out;
}

// Null, empty, blank and "all" in any case count as all servers. The whole text must be that word:
// "all,db1" is treated as a list of two names.
bool IsAll(const char* servers) {
    std::string all = Trimmed(servers ? servers : "");
    return all.empty() || strcasecmp(all.c_str(), "all") == 0;
}

}  // namespace

int UdoCustomizationMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    UdoCustomizationMgr object(request, passThrough);
    // The session key must be set before Dispatch, because the permission checks inside it depend
    // on it. Dispatch's own result is not used; the reply is what the handlers leave in the
    // object's status, content type and body.
    object.SetSessionId(sessionKey);
    object.Dispatch();
    return object.SendResponse();
}

int UdoCustomizationMgr::Dispatch() {
    const char* action = m_request->GetParam("_action")->GetText();
    auto is = [&](const char* name) { return strcasecmp(action, name) == 0; };
    UdoMgr* mgr = UdoMgr::PeekInstance();
    // The handlers below call UdoMgr::PeekInstance() again and use the result without a test,
    // relying on this check.
    if (!mgr) {
        Fail(qxString("Custom objects are not available."));
        return 1;
    }
    // What the page shows (definitions, statements, conflicts) is for users who may edit servers.
    static const char* const kReads[] = {"ListSQLObjects", "ListAWSObjects", "ListGCSObjects", "ListSKYObjects",
                                         "LoadUdo", "LoadUnresolvedUdos", "LoadResolvedUdos", "LoadCustomUdos",
                                         "GetUnResolvedUdoCount"};
    // The read right is checked here for the listed actions, and List and UnresolvedCount do not
    // check it themselves. A new read action must therefore be added to kReads as well. The
    // changing actions are not in the list; each of their handlers calls RequireChangeRight first.
    for (const char* read : kReads)
        if (is(read) && !RequireReadRight()) return 1;
    if (is("ListSQLObjects")) return List(kUdoSql);
    if (is("ListAWSObjects")) return List(kUdoAws);
    if (is("ListGCSObjects")) return List(kUdoGcs);
    if (is("ListSKYObjects")) return List(kUdoSky);
    if (is("Enable")) return EnableOrDisable(1);
    if (is("Disable")) return EnableOrDisable(0);
    if (is("Add")) return AddOrEditSql(1);
    if (is("Delete")) return Delete();
    if (is("Edit")) return AddOrEditSql(0);
    if (is("EditAWSUdo")) return AddOrEditCloud(kUdoAws, 0);
    if (is("AddAWSUdo")) return AddOrEditCloud(kUdoAws, 1);
    if (is("EditGCSUdo")) return AddOrEditCloud(kUdoGcs, 0);
    if (is("AddGCSUdo")) return AddOrEditCloud(kUdoGcs, 1);
    if (is("EditSKYUdo")) return AddOrEditCloud(kUdoSky, 0);
    if (is("AddSKYUdo")) return AddOrEditCloud(kUdoSky, 1);
    if (is("LoadUdo")) {
        SetContentType(kTextPlain);
        mgr->GetSqlUdoJson(m_request->GetParam("name")->GetText(), m_body);
        return 1;
    }
    if (is("LoadUnresolvedUdos") || is("LoadResolvedUdos")) {
        SetContentType(kTextPlain);
        qxString text;
        const int ok = is("LoadUnresolvedUdos") ? mgr->LoadUnresolvedUdos(text) : mgr->LoadResolvedUdos(text);
        // A failure only marks the status: any text the manager produced is still sent as the
        // body.
        if (!ok) m_status.SetAs("FAILURE");
        if (text.GetLength()) m_bodyKind.SetAs("JSON");
        m_body.SetAs(text);
        return 1;
    }
    if (is("LoadCustomUdos")) {
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("[]");
        mgr->LoadCustomUdos(m_body);
        return 1;
    }
    if (is("DiscardAllUserChanges")) return Discard();
    if (is("GetUnResolvedUdoCount")) return UnresolvedCount();
    if (is("UseYourChanges")) return UseYourChanges(0);
    if (is("UseYourChangesAll")) return UseYourChanges(1);
    return Unknown();
}

// Replaces whatever status, body kind, content type and body a handler had already set, so it can
// be called at any point before the response is sent.
void UdoCustomizationMgr::Fail(const qxString& message) {
    // A JSON string: the duplicate-name messages come with their quotes already.
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("JSON");
    SetContentType(kTextPlain);
    const char* text = message.GetText();
    const size_t length = message.GetLength();
    // Both ends must be quotes for the text to pass unchanged. A message such as "servers" names a
    // server you may not see. starts with a quote but ends with a full stop, so it is escaped and
    // wrapped. The length test keeps a single quote character from counting as both ends.
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        m_body.SetAs(message);
        return;
    }
    qxString escaped(message.GetText());
    escaped.EscapeJSON();
    m_body.Sprintf("\"%s\"", escaped.GetText());
}

void UdoCustomizationMgr::Success() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_body.SetAs("{\"code\": 0, \"msg\":\"success\"}");
}

// On 0 the refusal is already in the body, so a caller must return at once without writing its own
// reply.
int UdoCustomizationMgr::RequireChangeRight() {
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) return 1;
    Fail(qxString(kRefused));
    return 0;
}

int UdoCustomizationMgr::RequireReadRight() {
    UserMgr users(nullptr, 0);
    // Either right is enough. The second test covers a user who holds every right but is not
    // accepted by the first.
    if (users.ValidateAction(m_sessionKey, UserMgr::kServerEdit) ||
        users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions))
        return 1;
    Fail(qxString(kNotShown));
    return 0;
}

int UdoCustomizationMgr::ServersAllowed(const char* servers) {
    UserMgr users(nullptr, 0);
    if (!IsAll(servers)) {
        // An unknown name and a server the user may not see give the same 0, so the reply does not
        // reveal which of the two it was.
        for (const std::string& name : SplitServers(servers))
            if (g_ConfigMgr->FindConnectionIndex(name.c_str()) < 0 ||
                !users.HasServerAccessByName(m_sessionKey, name.c_str()))
                return 0;
        return 1;
    }
    // Starts at 1 and falls to 0 at the first server the user may not see; nothing sets it back.
    // With no connections to visit it stays 1.
    int all = 1;
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& server) {
        if (!users.HasServerAccess(m_sessionKey, &server)) all = 0;
        return all ? 0 : 1;
    });
    return all;
}

// Copies the parameters into plain strings, so the result does not depend on the request's own
// storage. A parameter without a value becomes an empty text.
UdoMgr::UdoParams UdoCustomizationMgr::Params() const {
    UdoMgr::UdoParams params;
    std::unique_ptr<qxDictionaryIterator> it(m_request->NewParamIterator());
    for (; !it->IsEnd(); it->Next()) {
        const qxString* value = static_cast<const qxString*>(it->GetValue());
        params.emplace_back(it->GetKey()->GetText(), value ? value->GetText() : "");
    }
    return params;
}

// The "name" parameters; one value is a list separated by "-".
std::vector<std::string> UdoCustomizationMgr::Names() {
    std::vector<std::string> names;
    const int count = m_request->GetParamCount("name");
    // Repeated parameters are taken whole, dashes included; only a single value is split below.
    if (count > 1) {
        for (int i = 0; i < count; ++i) names.push_back(m_request->GetParam("name", i)->GetText());
        return names;
    }
    std::string list = m_request->GetParam("name")->GetText();
    size_t start = 0;
    // For "a--b" the steps are: "a" is taken, the empty part between the dashes is skipped, then
    // "b" runs to the end. Setting dash to the size makes start pass it after the last part, which
    // ends the loop; an empty value gives no names.
    while (start <= list.size()) {
        size_t dash = list.find('-', start);
        if (dash == std::string::npos) dash = list.size();
        if (dash > start) names.push_back(list.substr(start, dash - start));
        start = dash + 1;
    }
    return names;
}

// Runs a change of the custom SQL map while the scheduler holds (when it runs); other kinds at
// once. 0 with the reply set when the scheduler did not hold in time.
template <class Change>
int UdoCustomizationMgr::Paused(int type, Change change) {
    UdoMgr* mgr = UdoMgr::PeekInstance();
    // change runs directly when there is no scheduler to hold back. Its result is passed on
    // unchanged in both cases, normally 1 for done and 0 for failed.
    if (type != kUdoSql || !mgr->IsCollectionRunning()) return change();
    mgr->RequestPause();
    if (!mgr->WaitPaused(kPauseWaitMs)) {
        // The pause request has to be withdrawn here too, or the scheduler could still stop later
        // with nobody to resume it.
        mgr->Resume();
        Fail(qxString("The custom-object scheduler did not pause in time; nothing was changed. Please try again."));
        // -1 tells the caller that change did not run and that the reply is already set, so it
        // must write neither a success nor a failure of its own.
        return -1;
    }
    // The scheduler is holding from here until Resume, so change should do its work and return
    // without waiting on anything the scheduler has to finish.
    const int result = change();
    mgr->Resume();
    return result;
}

int UdoCustomizationMgr::List(int type) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    UdoMgr::PeekInstance()->ListUdos(type, m_body);
    return 1;
}

int UdoCustomizationMgr::EnableOrDisable(int enable) {
    if (!RequireChangeRight()) return 1;
    qxString message;
    const int ok = Paused(kUdoSql, [&] {
        return UdoMgr::PeekInstance()->EnableOrDisableUdo(m_request->GetParam("UdoName")->GetText(), enable, message);
    });
    // Only 1 and 0 are answered here. On -1 both tests fail and the time-out reply from Paused
    // stays in place.
    if (ok == 1) Success();
    else if (ok == 0) Fail(message);
    return 1;
}

int UdoCustomizationMgr::Delete() {
    if (!RequireChangeRight()) return 1;
    qxString message;
    const int ok = Paused(kUdoSql, [&] {
        return UdoMgr::PeekInstance()->DeleteUdo(m_request->GetParam("UdoName")->GetText(), kUdoSql, message);
    });
    // As in EnableOrDisable, -1 passes both tests so that the reply from Paused is kept.
    if (ok == 1) Success();
    else if (ok == 0) Fail(message);
    return 1;
}

int UdoCustomizationMgr::AddOrEditSql(int adding) {
    if (!RequireChangeRight()) return 1;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const qxString name(m_request->GetParam("name")->GetText());
    // An add starts from id 0 and does not look at the "id" parameter; an edit takes the id from
    // it.
    int id = adding ? 0 : atoi(m_request->GetParam("id")->GetText());
    // Checked before Paused, so a refused request never holds up the scheduler.
    if (!ServersAllowed(m_request->GetParam("servers")->GetText())) {
        Fail(qxString("\"servers\" names a server you may not see."));
        return 1;
    }
    UdoMgr::UdoParams params = Params();
    qxString message;
    UdoMgr* mgr = UdoMgr::PeekInstance();
    const int ok = Paused(kUdoSql, [&] { return mgr->AddNewUdo(kUdoSql, params, name.GetText(), id, adding, message); });
    // Must come before the !ok test: -1 is not zero and would otherwise be answered as a success.
    if (ok == -1) return 1;
    if (!ok) {
        Fail(message);
        return 1;
    }
    qxString escaped(name.GetText());
    escaped.EscapeJSON();
    // The name comes from the request, so it is escaped before it goes into the JSON text. Id 7
    // and name cpu give [{"id":7, "name":"cpu"}].
    m_body.Sprintf("[{\"id\":%d, \"name\":\"%s\"}]", id, escaped.GetText());
    // A first object, or one added while nothing was collected, starts the scheduler.
    mgr->StartCollection();
    return 1;
}

int UdoCustomizationMgr::AddOrEditCloud(int type, int adding) {
    if (!RequireChangeRight()) return 1;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    UdoMgr* mgr = UdoMgr::PeekInstance();
    // Read for an add as well, because the "samemetrictype" branch below looks up the metric
    // details by this id.
    int id = atoi(m_request->GetParam("id")->GetText());
    const qxString name(m_request->GetParam("name")->GetText());
    const std::string servers = m_request->GetParam("servers")->GetText();
    if (!ServersAllowed(servers.c_str())) {
        Fail(qxString("\"servers\" names a server you may not see."));
        return 1;
    }
    UdoMgr::UdoParams params = Params();
    // AWS objects skip this block, so their parameters are passed on exactly as the request gave
    // them.
    if (type != kUdoAws) {
        CloudMetricInfo info;
        info.metricType.SetAs(*m_request->GetParam("metrictype"));
        // A non-zero value reuses the details the manager has for this id instead of asking for
        // the descriptor. With 0, only a GCS object asks; a SKY object goes on with just its
        // metric type and gets the defaults below.
        if (atoi(m_request->GetParam("samemetrictype")->GetText())) {
            type == kUdoGcs ? mgr->GetGcsMetricDetails(id, info) : mgr->GetSkyMetricDetails(id, info);
        } else if (type == kUdoGcs) {
            // The descriptor is asked with the key of the first Google server the user may see.
            UserMgr users(nullptr, 0);
            ConnectionDetails found;
            int have = 0;
            auto consider = [&](const ConnectionDetails& server) {
                // The test of have keeps the first match even if the visit goes on after it. The
                // access check means that the key of a server hidden from the user is not used.
                if (have || server.is_rds != 3 || !users.HasServerAccess(m_sessionKey, &server)) return 0;
                // The details are taken over into found because in the list branch below server is
                // a local of the loop and is gone when the loop ends.
                ConfigMgr::ReplaceConnectionDetails(found, server, 0);
                have = 1;
                return 1;
            };
            if (IsAll(servers.c_str())) {
                g_ConfigMgr->VisitConnections(consider);
            } else {
                for (const std::string& one : SplitServers(servers.c_str())) {
                    ConnectionDetails server;
                    // A name that has no connection details is passed over and the next one is
                    // tried; the loop ends at the first server that consider accepts.
                    if (g_ConfigMgr->GetConnectionDetails(one.c_str(), server) && consider(server)) break;
                }
            }
            if (have) FetchMetricDetails(found.gcs_private_key_file_content.GetText(), info);
        }
        // Fills what is still blank, whether no server was usable, the lookup gave nothing or no
        // lookup was made. The four values then go behind the request's parameters, so AddNewUdo
        // receives them in the same list.
        if (!info.metricKind.GetLength()) info.metricKind.SetAs("GAUGE");
        if (!info.valueType.GetLength()) info.valueType.SetAs("Double");
        if (!info.unit.GetLength()) info.unit.SetAs("1");
        params.emplace_back("metricType", info.metricType.GetText());
        params.emplace_back("metricKind", info.metricKind.GetText());
        params.emplace_back("metricValueType", info.valueType.GetText());
        params.emplace_back("metricUnit", info.unit.GetText());
    }
    qxString message;
    // Called without Paused, which holds the scheduler only for custom SQL objects.
    if (!mgr->AddNewUdo(type, params, name.GetText(), id, adding, message)) {
        Fail(message);
        return 1;
    }
    qxString escaped(name.GetText());
    escaped.EscapeJSON();
    m_body.Sprintf("[{\"id\":%d, \"name\":\"%s\"}]", id, escaped.GetText());
    // Reached only after the object was stored. "all" clears with a null server in a single call,
    // while "db1, db2" clears once for each name that still has connection details.
    if (IsAll(servers.c_str())) {
        g_ConfigMgr->ClearCache(0, nullptr, 0);
    } else {
        for (const std::string& one : SplitServers(servers.c_str())) {
            ConnectionDetails server;
            if (g_ConfigMgr->GetConnectionDetails(one.c_str(), server)) g_ConfigMgr->ClearCache(0, &server, 0);
        }
    }
    return 1;
}

int UdoCustomizationMgr::Discard() {
    if (!RequireChangeRight()) return 1;
    const int type = atoi(m_request->GetParam("type")->GetText());
    const std::vector<std::string> names = Names();
    qxString message;
    // The type from the request decides whether the scheduler is held: 1 is kUdoSql and pauses it
    // while it runs, other values make the change at once.
    const int ok = Paused(type, [&] { return UdoMgr::PeekInstance()->DiscardUserChanges(names, type, message); });
    g_ConfigMgr->SetLastNotificationChangeTime(static_cast<int64_t>(time(nullptr)));
    if (ok == 1) Success();
    else if (ok == 0) Fail(message);
    return 1;
}

int UdoCustomizationMgr::UseYourChanges(int all) {
    if (!RequireChangeRight()) return 1;
    m_bodyKind.SetAs("JSON");
    const int type = atoi(m_request->GetParam("type")->GetText());
    const int id = all ? 0 : atoi(m_request->GetParam("UdoId")->GetText());
    // A single change passes its name whole, without the splitting at "-" that Names() does, and
    // carries its id. The form for all passes id 0 and relies on the names alone.
    const std::vector<std::string> names =
        all ? Names() : std::vector<std::string>{m_request->GetParam("UdoName")->GetText()};
    qxString message;
    const int ok = Paused(type, [&] { return UdoMgr::PeekInstance()->AcceptUserChanges(id, names, type, message); });
    g_ConfigMgr->SetLastNotificationChangeTime(static_cast<int64_t>(time(nullptr)));
    if (ok == 1) Success();
    else if (ok == 0) Fail(message);
    return 1;
}

int UdoCustomizationMgr::UnresolvedCount() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString error;
    const int count = UdoMgr::PeekInstance()->GetUnResolvedUdoCount(error);
    // The error text decides, not the count. Its detail goes to the log and the browser gets only
    // a general message.
    if (error.GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        m_status.SetAs("FAILURE");
        m_body.SetAs("{\"Code\": -1,\"ErrorMsg\": \"An internal error occurred. Please check Qorval's log for details\"}");
        return 1;
    }
    m_body.Sprintf("{\"Code\": 0,\"UnresolvedUDO\": %d}", count);
    return 1;
}

int UdoCustomizationMgr::Unknown() {
    // The header may be absent, hence the null test. An ajax caller gets the script as plain text,
    // while any other request gets HTML, so that a browser runs it and moves to mindex.html.
    const qxString* kind = m_request->GetHeader("Req-Type");
    SetContentType(kind && kind->EqualsNoCase("ajax") ? kTextPlain : kTextHtml);
    m_body.SetAs("<script>window.location = \"mindex.html\";</script>");
    return 1;
}
