// CounterMgr: the metric names that counter expressions read (the variable table of history
// evaluations), the realtime counters, explicit counter lists and the dashboard chart groups.
//
// Locks: every walk holds the manager's read lock once; the group lookups it makes inside use
// the lock-free forms, because a second read request of the same thread would wait behind a
// waiting writer for ever. The heap is taken inside each engine call only.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxpcre.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "countermgr.cpp";

std::atomic<void (*)(int)> s_lookupHook{nullptr};

int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

// The variable pattern, compiled once; matching a compiled pattern is thread-safe.
const qxRegex& VariableRegex() {
    static const qxRegex* regex = [] {
        auto* compiled = new qxRegex;
        qxString error;
        if (!compiled->Compile(CounterMgr::kVariablePattern, PCRE_CASELESS, error))
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return compiled;
    }();
    return *regex;
}

// Adds name (length bytes) with an empty table unless the table holds it already.
void AddVariable(qxDictionary& variables, const char* name, int length, qxString& scratch) {
    if (length <= 0) return;
    scratch.SetAs(name, length);
    if (variables.Find(scratch)) return;
    variables.Insert(new qxString(scratch.GetText()), new qxDictionary(0, qxDictionary::DeleteEntry));
}

// "<group>_<counter>": the group id text before the first "_" and the counter id after it.
void SplitCounterKey(const char* key, std::string& group, int& counterId) {
    const char* separator = strchr(key, '_');
    group.assign(key, separator ? static_cast<size_t>(separator - key) : strlen(key));
    counterId = separator ? atoi(separator + 1) : 0;
}

}  // namespace

void CounterMgr::SetGroupLookupHookForTest(void (*hook)(int groupId)) { s_lookupHook.store(hook); }

CounterGroup* CounterMgr::LookUpGroupLocked(int groupId) {
    if (void (*hook)(int) = s_lookupHook.load()) hook(groupId);
    return FindGroupUnlocked(groupId);
}

int CounterMgr::MatchVariablePattern(const char* text, const char* pattern, int* offsets, int options) {
    if (!text || !pattern) return -1;
    const int length = static_cast<int>(strlen(text));
    if (options == PCRE_CASELESS && strcmp(pattern, kVariablePattern) == 0) {
        const qxRegex& regex = VariableRegex();
        if (!regex.IsCompiled()) return -1;
        return regex.Match(text, length, offsets, kRegexVectorSize);
    }
    qxRegex regex;
    qxString error;
    if (!regex.Compile(pattern, options, error)) return -1;
    return regex.Match(text, length, offsets, kRegexVectorSize);
}

bool CounterMgr::ExtractCounterVariables(qxDictionary& variables, int counterId, int groupId, qxEvent* stop) {
    m_lock.ReadLock();
    bool scanned = ExtractCounterVariablesLocked(variables, counterId, groupId, stop);
    m_lock.Unlock();
    return scanned;
}

bool CounterMgr::ExtractCounterVariablesLocked(qxDictionary& variables, int counterId, int groupId, qxEvent* stop) {
    CounterGroup* group = LookUpGroupLocked(groupId);
    if (!group) {
        qxLogError(kSource, __LINE__, -1, nullptr, "EvaluateCounterJS: Group with ID %d not found", groupId);
        return false;
    }
    qxDictionary properties(0, qxDictionary::DeleteEntry);
    group->GetCounterProperties(counterId, properties);
    const char* expressionName = group->GetType() == 0 ? "value" : "seriesvalues";
    auto* expression = static_cast<SourcePart*>(properties.Find(expressionName));
    if (!expression) return false;
    qxString scratch;
    if (auto* uptime = static_cast<SourcePart*>(properties.Find("Uptime")))
        AddVariable(variables, uptime->text.GetText(), static_cast<int>(uptime->text.GetLength()), scratch);

    // One pass, left to right: each search starts after the previous match.
    const qxRegex& regex = VariableRegex();
    if (!regex.IsCompiled()) return true;
    const char* text = expression->text.GetText();
    int remaining = static_cast<int>(expression->text.GetLength());
    int offsets[kRegexVectorSize];
    const int availableLength = static_cast<int>(sizeof kMySQLAvailableVariable - 1);
    while (true) {
        if (IsSet(stop)) return false;
        if (regex.Match(text, remaining, offsets, kRegexVectorSize) <= 0) return true;
        const char* match = text + offsets[0];
        const int length = offsets[1] - offsets[0];
        if (!(length == availableLength && strncasecmp(match, kMySQLAvailableVariable, length) == 0))
            AddVariable(variables, match, length, scratch);
        text += offsets[1];
        remaining -= offsets[1];
    }
}

void CounterMgr::ExtractRealtimeCounterVariables(qxDictionary& variables) {
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (group->GetType() != 3) continue;
        qxString ids;
        group->GetCounterIdList(ids, 0, 0);
        const int groupId = group->GetId();
        for (const std::string& piece : SplitList(ids.GetText(), ','))
            ExtractCounterVariablesLocked(variables, atoi(piece.c_str()), groupId, nullptr);
        break;
    }
    m_lock.Unlock();
}

void CounterMgr::ExtractVariablesOfCounters(const qxDictionary& counterList, qxDictionary& variables,
                                            int skipAvailable, qxEvent* stop) {
    if (IsSet(stop)) return;
    m_lock.ReadLock();
    qxString scratch;
    if (!skipAvailable)
        AddVariable(variables, kMySQLAvailableVariable, static_cast<int>(sizeof kMySQLAvailableVariable - 1),
                    scratch);
    std::string group;
    int counterId = 0;
    for (qxDictionaryIterator it(counterList); !it.IsEnd() && !IsSet(stop); it.Next()) {
        SplitCounterKey(it.GetKey()->GetText(), group, counterId);
        ExtractCounterVariablesLocked(variables, counterId, atoi(group.c_str()), stop);
    }
    m_lock.Unlock();
}

int CounterMgr::EvaluateRealtimeCounters(qxJSContext* cx) {
    if (!cx || !cx->IsValid()) return 0;
    // The script files under the read lock (loaded first when the table is empty), then the
    // groups after the lock was released.
    if (!EvaluateScriptFiles(cx, nullptr, nullptr)) return 0;
    return EvaluateGroupsOfType(cx, 3, nullptr, nullptr, 0, 0, nullptr);
}

int CounterMgr::EvaluateCounterList(qxJSContext* cx, const qxDictionary& counterList, qxEvent* stop) {
    if (!cx || !cx->IsValid()) return 0;
    int answer = 1;
    std::string group, previous;
    int counterId = 0;
    int looked = 0;
    CounterGroup* found = nullptr;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(counterList); !it.IsEnd(); it.Next()) {
        if (IsSet(stop)) {
            answer = 0;
            break;
        }
        SplitCounterKey(it.GetKey()->GetText(), group, counterId);
        // Keys in key order: the counters of one group follow each other, so it is looked up once.
        if (!looked || strcasecmp(group.c_str(), previous.c_str()) != 0) {
            found = LookUpGroupLocked(atoi(group.c_str()));
            previous = group;
            looked = 1;
        }
        if (!found) {
            answer = 0;
            break;
        }
        if (!found->IsEnabled()) continue;
        if (!found->EvaluateCounter(cx, counterId)) {
            answer = 0;
            break;
        }
    }
    m_lock.Unlock();
    return answer;
}

bool CounterMgr::GetDashboardGroupsAsJson(int groupType, const char* dashboardName, qxString& out) {
    if (!dashboardName) return false;
    qxString charts;
    if (!GetDashboardChartList(dashboardName, groupType == 2, charts)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
        out.SetAs("[]");
        return false;
    }
    SetGroupArray(out, [groupType, &charts](CounterGroup& group, qxString& piece) {
        if (group.GetType() == groupType && group.IsEnabled()) group.GetChartsAsJson(charts.GetText(), piece);
    });
    return true;
}
