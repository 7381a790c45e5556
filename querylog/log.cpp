// Log: the own log viewer's two actions over the process-wide main logger.
#include "querylog/log.h"

#include <cstring>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kTailHeading[] = "Last 8KB\n";

}  // namespace

Log::Log(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

void Log::Dispatch(const qxString& action) {
    const int show = action.EqualsNoCase("ShowLog");
    if (!show && !action.EqualsNoCase("ClearLog")) return;
    SetContentType(kTextPlain);
    UserMgr users(nullptr, 0);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("Permission denied");
        return;
    }
    if (show) ShowLog();
    else ClearLog();
}

int Log::ShowLog() {
    qxString tail;
    if (!g_MainLog || !g_MainLog->ReadTail(tail)) return 0;
    // A log shorter than the window comes back whole, without the heading.
    if (strncmp(tail.GetText(), kTailHeading, sizeof kTailHeading - 1) != 0) m_body.Add(kTailHeading, -1);
    // The envelope writes the plain body as one JSON string.
    m_body.Add(tail);
    return 1;
}

int Log::ClearLog() {
    if (!g_MainLog || !g_MainLog->Truncate()) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    qxString user;
    if (g_SessionMgr) g_SessionMgr->GetUserName(m_sessionKey, user);
    qxString line;
    line.Sprintf("Log cleared by Qorval-user '%s'", user.GetText());
    g_MainLog->Msg(line.GetText());
    return 1;
}
