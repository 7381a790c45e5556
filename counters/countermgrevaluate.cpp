// CounterMgr::EvaluateAllMonitors until the counter evaluation is built: the script a test set
// runs in the given context and leaves its array as the global "_ALL_COUNTERS".
#include <mutex>
#include <string>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxthread.h"

namespace {

std::mutex s_scriptLock;
std::string s_script;
std::string s_scriptName;
void (*s_hook)(const char*) = nullptr;

}  // namespace

void CounterMgr::SetEvaluationScriptForTest(const char* script, const char* scriptName) {
    std::lock_guard<std::mutex> guard(s_scriptLock);
    s_script = script ? script : "";
    s_scriptName = scriptName ? scriptName : "";
}

void CounterMgr::SetEvaluationHookForTest(void (*hook)(const char* disabledGroups)) {
    std::lock_guard<std::mutex> guard(s_scriptLock);
    s_hook = hook;
}

int CounterMgr::EvaluateAllMonitors(qxJSContext* cx, const char* disabledGroups, qxEvent* stop, int, int) {
    void (*hook)(const char*) = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_scriptLock);
        hook = s_hook;
    }
    if (hook) hook(disabledGroups ? disabledGroups : "");
    if (!cx || !cx->IsValid() || (stop && stop->Wait(0))) return 0;
    std::string script, name;
    {
        std::lock_guard<std::mutex> guard(s_scriptLock);
        script = s_script.empty() ? "_ALL_COUNTERS = [];" : s_script;
        name = s_scriptName.empty() ? "counters" : s_scriptName;
    }
    if (!cx->EvaluateScript(script.c_str(), static_cast<int>(script.size()), name.c_str(), 1, nullptr)) return 0;
    if (stop && stop->Wait(0)) return 0;
    return cx->GetPropertyType(cx->GetGlobalObject(), "_ALL_COUNTERS") == qxJSTYPE_OBJECT;
}
