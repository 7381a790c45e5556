// CountersEdit: reading and saving the counter manager's script files in the resource pack.
#include "counters/countersedit.h"

#include <strings.h>

#include <mutex>

#include "counters/countermgr.h"
#include "counters/customizecounter.h"
#include "counters/resolvemgr.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "web/usermgr.h"

namespace {

// The script files the counter manager runs; nothing else of the pack is edited here.
const char* const kEditableFiles[] = {"js/init.js"};

}  // namespace

// The path of the resource pack is looked up once here, because EditFile and SaveFile each open
// the pack from m_resPath.
CountersEdit::CountersEdit(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {
    PathMgr::GetResFilePath(m_resPath);
}

int CountersEdit::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<CountersEdit>(request, passThrough, sessionKey);
}

// The handlers' return values are dropped, as the outcome is already in the body and status. Any
// other action leaves the reply untouched.
void CountersEdit::Dispatch(const qxString& action) {
    if (action.EqualsNoCase("EditFile"))
        EditFile();
    else if (action.EqualsNoCase("SaveFile"))
        SaveFile();
}

// The result points into kEditableFiles, never at the caller's text, so it stays valid and carries
// the stored spelling: "JS/Init.js" gives "js/init.js". A null or unlisted name gives null.
const char* CountersEdit::EditableFile(const char* name) {
    for (const char* file : kEditableFiles)
        if (name && strcasecmp(file, name) == 0) return file;
    return nullptr;
}

void CountersEdit::ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    // The owner is the message string CheckScript handed to the context. Each report replaces the
    // one before it, so the last one stands.
    auto* out = static_cast<qxString*>(cx ? cx->GetOwner() : nullptr);
    if (out) out->SetAs(message ? message : "");
}

int CountersEdit::CheckScript(const char* name, const qxString& text, qxString& message) {
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    message.Clear();
    if (!runtime || !mgr) {
        message.SetAs("No script runtime");
        return 0;
    }
    qxJSContext cx(runtime, ReportScriptError, &message);
    ResolveParams params;
    params.cx = &cx;
    // Declared after cx and therefore destroyed before it, since its params hold the context's
    // address.
    ResolveMgr resolver(params);
    // The helper script runs first because the text may use its functions. An invalid context or a
    // failing helper stops the chain before the text runs.
    if (cx.IsValid() && mgr->EvaluateScriptFiles(&cx, CounterMgr::kHelperScript, nullptr) &&
        cx.EvaluateScript(text.GetText(), static_cast<int>(text.GetLength()), name, 1, nullptr))
        return 1;
    if (!message.GetLength()) message.SetAs("Unknown Error");
    return 0;
}

// The body tells the cases apart: "0" for a name that is not editable, empty when the pack or the
// file cannot be read, otherwise the file's bytes.
int CountersEdit::EditFile() {
    SetContentType(kTextPlain);
    const char* name = EditableFile(m_request->GetParam("filename")->GetText());
    if (!name) {
        m_body.SetAs("0");
        return 0;
    }
    qxResourceMgr pack(m_resPath.GetText(), g_MainLog);
    int length = 0;
    const char* text = pack.Open() ? pack.ReadFile(name, &length) : nullptr;
    if (!text) return 0;
    m_body.Add(text, length);
    return 1;
}

int CountersEdit::SaveFile() {
    SetContentType(kTextPlain);
    UserMgr users(nullptr, 0);
    if (!users.HasAllPermissions(m_sessionKey)) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}");
        return 0;
    }
    // From here on "0" stands for every failure; only the last step turns it into "1".
    m_body.SetAs("0");
    const char* name = EditableFile(m_request->GetParam("openedfile")->GetText());
    if (!name) return 0;
    const qxString* text = m_request->GetParam("editorcontent");
    // Held to the end, so no other editor using this mutex can come between the check, the write
    // and the reload.
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    qxString message;
    // Checked before the pack is opened, so a text that does not run leaves the stored file as it
    // was.
    if (!CheckScript(name, *text, message)) {
        m_status.SetAs("FAILURE");
        AddEnvelopeMember("Error", message.GetText());
        return 0;
    }
    qxResourceMgr pack(m_resPath.GetText(), g_MainLog);
    if (!pack.Open() || !pack.WriteFile(name, *text)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    // The next evaluation runs the new text; cached chart values made with the old one go.
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) mgr->LoadScriptFiles(name);
    // Cleared after the reload: an evaluation running in between could otherwise fill the cache
    // again with values from the old script.
    if (g_ConfigMgr) g_ConfigMgr->ClearCache(0, nullptr, 0);
    m_body.SetAs("1");
    return 1;
}
