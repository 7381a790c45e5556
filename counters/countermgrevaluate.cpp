// Counter evaluation: the script files, then one object statement per selected counter pushed
// into the array of its group's type, then "SortCounters();", all in a context the caller has
// prepared (its error reporter, the object tree over one server's stores).
//
// Locks: the manager's read lock over the walk of the script files and over the walk of the
// groups, a group's read lock over the walk of its counters (an alert-only walk takes it only
// to build its statement list, and runs the list without it). The heap is taken inside each
// engine call only, so no engine call waits for one of these locks.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "countermgr.cpp";

std::mutex s_scriptLock;
std::string s_script;
std::string s_scriptName;
void (*s_hook)(const char*) = nullptr;

int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

// The notifier's observer of the alert-only walk running on this thread (EvaluateAllMonitors
// sets it for its call).
thread_local CounterRunObserver* t_runs = nullptr;

struct RunsScope {
    explicit RunsScope(CounterRunObserver* runs) : saved(t_runs) { t_runs = runs; }
    ~RunsScope() { t_runs = saved; }
    CounterRunObserver* saved;
};

bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (static_cast<unsigned char>(c) & 0x80);
}

// A Catalog property of "System" (quoted or not, any letter case).
int IsSystemCatalog(const qxString& value) {
    std::string text(value.GetText());
    while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\'')) text.pop_back();
    size_t start = text.find_first_not_of(" \"'");
    return start != std::string::npos && strcasecmp(text.c_str() + start, "System") == 0;
}

int Evaluate(qxJSContext* cx, const qxString& text, const char* file, int line) {
    return cx->EvaluateScript(text.GetText(), static_cast<int>(text.GetLength()), file, line, nullptr);
}

// Compiled counter statements. A counter's statement is the text of its definition as the
// round asks for it (its mode, its group's flags, the server's managed groups), so the text
// itself is the key: a saved definition or other flags give another text and are compiled
// afresh, an unchanged one is compiled once and its bytecode serves every later round of every
// server on every heap. A statement that does not compile is not kept: it fails (and is
// reported) each round as before. The table is emptied when it is full, so definitions
// edited many times do not pile up.
const size_t kMaxCompiledStatements = 4096;
std::mutex s_statementLock;
std::unordered_map<std::string, std::shared_ptr<const std::string>> s_statements;
std::atomic<int> s_statementCompiles{0};

// The statement's bytecode from the table, compiled (and kept) when it is not there; null when
// it does not compile (reported through the context).
std::shared_ptr<const std::string> CompiledStatement(qxJSContext* cx, const char* text, size_t length,
                                                     const char* file) {
    std::string key(file);
    key.push_back('\0');
    key.append(text, length);
    {
        std::lock_guard<std::mutex> guard(s_statementLock);
        auto it = s_statements.find(key);
        if (it != s_statements.end()) return it->second;
    }
    std::string bytes;
    if (!cx->CompileToBytecode(text, static_cast<int>(length), file, bytes)) return nullptr;
    auto bytecode = std::make_shared<const std::string>(std::move(bytes));
    ++s_statementCompiles;
    std::lock_guard<std::mutex> guard(s_statementLock);
    if (s_statements.size() >= kMaxCompiledStatements) s_statements.clear();
    s_statements.emplace(std::move(key), bytecode);
    return bytecode;
}

int EvaluateStatement(qxJSContext* cx, const char* text, size_t length, const char* file) {
    std::shared_ptr<const std::string> bytecode = CompiledStatement(cx, text, length, file);
    return bytecode && cx->EvaluateKeptBytecode(bytecode, nullptr);
}

int EvaluateStatement(qxJSContext* cx, const qxString& text, const char* file) {
    return EvaluateStatement(cx, text.GetText(), text.GetLength(), file);
}

// Runs one counter (run: its statement, or its Uptime gate and statement) in its share of the
// batch's time: 1 when it ran, 0 when it failed (reported through the context), -1 when it ran
// past its share (logged here with its name; the context's reporter does not hear of it).
template <class F>
int RunInShare(qxJSTimeBudget& budget, const char* counter, F&& run) {
    qxJSDeadlineScope share(budget.Share());
    if (run()) return 1;
    if (!share.TimedOut()) return 0;
    CounterMgr::LogCounterOutOfTime(nullptr, counter);
    return -1;
}

// Whether an Uptime gate's value is one the record read turns into text that is not empty: a
// string that is not empty, a number, a boolean or null. Undefined, an empty string, an object
// or a function (called by the read), or a gate that failed, say no.
bool UptimeReadsAsText(qxJSContext* cx, const std::shared_ptr<const std::string>& gate) {
    qxJSValue value;
    if (!cx->EvaluateKeptBytecode(gate, &value)) return false;
    switch (value.GetType()) {
    case qxJSTYPE_STRING:
        return value.GetStringLength() > 0;
    case qxJSTYPE_NUMBER:
    case qxJSTYPE_BOOLEAN:
        return true;
    case qxJSTYPE_OBJECT:
        return value.IsNull() != 0;
    default:
        return false;
    }
}

// The members of a counter's statement (between its ",CSeq:<n>" and its last "};", so not
// the statement's own obj and push) pass CounterMgr::NamesOnlyStoredReads(which); a statement
// without them does not.
bool MembersNameOnlyStoredReads(const qxString& statement, int which) {
    const char* text = statement.GetText();
    const size_t length = statement.GetLength();
    const char* seq = strstr(text, ",CSeq:");
    if (!seq) return false;
    size_t start = static_cast<size_t>(seq - text) + 6;
    while (start < length && (text[start] == '-' || (text[start] >= '0' && text[start] <= '9'))) ++start;
    size_t end = length;
    while (end >= start + 2 && !(text[end - 2] == '}' && text[end - 1] == ';')) --end;
    if (end < start + 2) return false;
    return CounterMgr::NamesOnlyStoredReads(text + start, end - 2 - start, which) != 0;
}

}  // namespace

int CounterMgr::NamesOnlyStoredReads(const char* text, size_t length, int which) {
    static const char* const kNames[] = {"Date", "random", "eval", "Function", "constructor", "__proto__",
                                         "getPrototypeOf", "Object", "JSON", "in", "arguments"};
    static const char* const kOthers[] = {"_ALL_COUNTERS", "_DASHBOARD_MYSQL_COUNTERS", "_DASHBOARD_SYSTEM_COUNTERS",
                                          "_REALTIME_COUNTERS", "obj", "SortCounters"};
    auto named = [](const char* const* list, size_t count, const char* word, size_t n) {
        for (size_t k = 0; k < count; ++k)
            if (strlen(list[k]) == n && memcmp(list[k], word, n) == 0) return true;
        return false;
    };
    if (!text) return 1;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // A string literal (its escapes skipped); an unterminated one is refused.
            for (++i; i < length && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            if (i >= length) return 0;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < length && text[i + 1] == '/') {
            while (i < length && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < length && text[i + 1] == '*') {
            const char* end = nullptr;
            for (size_t j = i + 2; j + 1 < length; ++j)
                if (text[j] == '*' && text[j + 1] == '/') {
                    end = text + j;
                    break;
                }
            if (!end) return 0;
            i = static_cast<size_t>(end - text) + 2;
            continue;
        }
        if (!IsIdentifierChar(c) || (c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < length && IsIdentifierChar(text[i])) ++i;
        const size_t n = i - start;
        if ((which & 1) && named(kNames, sizeof kNames / sizeof kNames[0], text + start, n)) return 0;
        if ((which & 2) && named(kOthers, sizeof kOthers / sizeof kOthers[0], text + start, n)) return 0;
        if ((which & 1) && n == 4 && memcmp(text + start, "this", 4) == 0) {
            size_t j = i;
            while (j < length && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
            if (j < length && text[j] == '[') return 0;
        }
    }
    return 1;
}

void CounterMgr::LogCounterOutOfTime(const char* server, const char* counter) {
    qxLogError(kSource, __LINE__, -1, server, "Counter %s ran past its share of the script time-out; it shows %s",
               counter ? counter : "", kOutOfTimeValue);
}

int CounterMgr::GetStatementCompileCountForTest() { return s_statementCompiles.load(); }

void CounterMgr::SetEvaluationScriptForTest(const char* script, const char* scriptName) {
    std::lock_guard<std::mutex> guard(s_scriptLock);
    s_script = script ? script : "";
    s_scriptName = scriptName ? scriptName : "";
}

void CounterMgr::SetEvaluationHookForTest(void (*hook)(const char* disabledGroups)) {
    std::lock_guard<std::mutex> guard(s_scriptLock);
    s_hook = hook;
}

void CounterMgr::SetScriptFileForTest(const char* name, const char* text) {
    m_lock.WriteLock();
    if (!name)
        m_scriptFiles.Clear();
    else if (!text)
        m_scriptFiles.Remove(name);
    else
        m_scriptFiles.Insert(name, new qxString(text));
    m_lock.Unlock();
}

int CounterMgr::EnsureScriptFiles(qxEvent* stop) {
    m_lock.ReadLock();
    int empty = m_scriptFiles.Count() == 0;
    m_lock.Unlock();
    if (!empty) return 1;
    if (IsSet(stop)) return 0;
    LoadScriptFiles();
    if (IsSet(stop)) return 0;
    BuildHelperFunctionsScript();
    return !IsSet(stop);
}

int CounterMgr::EvaluateScriptFilesLocked(qxJSContext* cx, const char* name, qxEvent* stop) {
    if (name) {
        auto* text = static_cast<qxString*>(m_scriptFiles.Find(name));
        if (!text || !text->GetLength()) return 1;
        return RunScriptFile(cx, name, *text);
    }
    // The table's key order compares names without regard to case: "js/helperfunctions.js"
    // runs before "js/init.js".
    for (qxDictionaryIterator it(m_scriptFiles); !it.IsEnd(); it.Next()) {
        if (IsSet(stop)) return 0;
        auto* text = static_cast<qxString*>(it.GetValue());
        if (!text->GetLength()) continue;
        if (!RunScriptFile(cx, it.GetKey()->GetText(), *text)) return 0;
    }
    return !IsSet(stop);
}

int CounterMgr::RunScriptFile(qxJSContext* cx, const char* name, const qxString& text) {
    // A script file is compiled once per text and every context loads the bytecode, which
    // declares the file's globals in that context; a changed file (a new pack, an edited
    // generic function) is compiled again.
    const size_t length = text.GetLength();
    std::shared_ptr<const std::string> bytecode;
    {
        std::lock_guard<std::mutex> guard(m_compiledLock);
        auto it = m_compiled.find(name);
        if (it != m_compiled.end() && it->second.source.size() == length &&
            memcmp(it->second.source.data(), text.GetText(), length) == 0)
            bytecode = it->second.bytecode;
    }
    if (!bytecode) {
        std::string bytes;
        if (!cx->CompileToBytecode(text.GetText(), static_cast<int>(length), name, bytes)) return 0;
        auto compiled = std::make_shared<const std::string>(std::move(bytes));
        {
            std::lock_guard<std::mutex> guard(m_compiledLock);
            m_compiled[name] = CompiledScript{std::string(text.GetText(), length), compiled};
        }
        ++m_scriptCompiles;
        bytecode = std::move(compiled);
    }
    if (t_runs) t_runs->ScriptFile(name, bytecode, text);
    return cx->EvaluateKeptBytecode(bytecode, nullptr);
}

int CounterMgr::EvaluateScriptFiles(qxJSContext* cx, const char* name, qxEvent* stop) {
    if (!cx || IsSet(stop)) return 0;
    if (!EnsureScriptFiles(stop)) return 0;
    m_lock.ReadLock();
    int ok = EvaluateScriptFilesLocked(cx, name, stop);
    m_lock.Unlock();
    return ok;
}

int CounterMgr::EvaluateAllMonitors(qxJSContext* cx, const char* groupFlags, qxEvent* stop, int mode, int alertOnly,
                                    CounterRunObserver* runs) {
    RunsScope scope(runs);
    void (*hook)(const char*) = nullptr;
    std::string script, name;
    {
        std::lock_guard<std::mutex> guard(s_scriptLock);
        hook = s_hook;
        script = s_script;
        name = s_scriptName.empty() ? "counters" : s_scriptName;
    }
    if (hook) hook(groupFlags ? groupFlags : "");
    if (!cx || !cx->IsValid() || IsSet(stop)) return 0;
    if (!script.empty()) {
        // A test's own script in place of the counters: it leaves "_ALL_COUNTERS" itself.
        if (runs) runs->Unplanned();
        if (alertOnly == 2)
            cx->DefineProperty(cx->GetGlobalObject(), "_QvLeaveOutSystem", qxJSValue::FromBoolean(1), 0);
        if (!cx->EvaluateScript(script.c_str(), static_cast<int>(script.size()), name.c_str(), 1, nullptr)) return 0;
        return !IsSet(stop);
    }
    if (!EvaluateScriptFiles(cx, nullptr, stop) || IsSet(stop)) return 0;
    if (runs) {
        if (!alertOnly) runs->Unplanned();
        runs->ScriptFilesDone();
    }
    return EvaluateGroupsOfType(cx, 0, groupFlags, stop, mode, alertOnly, nullptr);
}

int CounterMgr::EvaluateDashboardCounters(qxJSContext* cx, int systemCharts, int mode, const char* dashboard) {
    RunsScope scope(nullptr);
    if (!cx || !cx->IsValid() || !EnsureScriptFiles(nullptr)) return 0;
    m_lock.ReadLock();
    int ok = EvaluateScriptFilesLocked(cx, nullptr, nullptr);
    m_lock.Unlock();
    if (!ok) return 0;
    return EvaluateGroupsOfType(cx, systemCharts ? 2 : 1, nullptr, nullptr, mode, 0, dashboard);
}

int CounterMgr::EvaluateGroupsOfType(qxJSContext* cx, int type, const char* groupFlags, qxEvent* stop, int mode,
                                     int alertOnly, const char* dashboard) {
    const char* modeName = mode == 0 ? "Current" : mode == 1 ? "Delta" : "";
    if (IsSet(stop)) return 1;
    qxString idList;
    int hasList = 0;
    if (dashboard) {
        if (!GetDashboardChartList(dashboard, type == 2, idList)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
            return 0;
        }
        hasList = 1;
    }
    int result = 0;
    // The counters of every group share one time-out of the heap (see qxJSTimeBudget).
    qxJSTimeBudget budget(cx && cx->GetRuntime() ? cx->GetRuntime()->GetTimeoutMs() : 0);
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        if (IsSet(stop)) {
            m_lock.Unlock();
            return 1;
        }
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (group->GetType() != type || !group->IsEnabled()) continue;
        result = group->EvaluateCounters(cx, groupFlags, modeName, mode, stop, alertOnly, hasList,
                                         idList.GetText(), &budget);
        if (!result) break;
    }
    m_lock.Unlock();
    if (IsSet(stop)) return 1;
    if (result) {
        static const char kSort[] = "SortCounters();";
        EvaluateStatement(cx, kSort, sizeof kSort - 1, "built-in");
    }
    return result;
}

int CounterMgr::EvaluateCounterJS(qxJSContext* cx, int groupId, int counterId) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    int ok = 0;
    if (group) ok = group->EvaluateCounter(cx, counterId);
    m_lock.Unlock();
    if (!group) qxLogError(kSource, __LINE__, -1, nullptr, "EvaluateCounterJS: Group with ID %d not found", groupId);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// One group

int CounterGroup::SelectCounterStatement(Counter* counter, const char* groupFlags, const char* modeName, int mode,
                                         int alertOnly, int chartGroup, int hasList, const std::vector<int>& ids,
                                         qxString& statement) {
    if (!counter->IsEnabled()) return 0;
    qxString value;
    int direct = 0;
    if (chartGroup) {
        if (hasList && std::find(ids.begin(), ids.end(), counter->GetId()) == ids.end()) return 0;
        int current = counter->GetPropertyValue("ChartValue", value);
        if (mode == 0 || mode == 1) {
            if (current != (mode == 0)) return 0;
            direct = 1;
        } else if (mode == 6) {
            direct = 1;
        } else if (modeName && *modeName) {
            return 0;
        }
    }
    if (!direct) {
        if (alertOnly && !counter->GetPropertyValue("AlertCondition", value)) return 0;
        if (alertOnly == 2 && counter->GetPropertyValue("Catalog", value) && IsSystemCatalog(value)) return 0;
        if (mode == 1 || mode == 3) {
            if (!counter->GetPropertyValue("Uptime", value)) return 0;
        } else if (mode == 6) {
            if (!counter->GetPropertyValue("WarmUpRequired", value)) return 0;
        } else if (mode != 0 && mode != 5) {
            return 0;
        }
    }
    statement.Clear();
    return AppendCounterStatement(counter, statement, groupFlags, chartGroup, direct);
}

int CounterGroup::EvaluateCounters(qxJSContext* cx, const char* groupFlags, const char* modeName, int mode,
                                   qxEvent* stop, int alertOnly, int hasList, const char* idList,
                                   qxJSTimeBudget* budget) {
    std::unique_ptr<qxJSTimeBudget> own;
    if (!budget) {
        own.reset(new qxJSTimeBudget(cx && cx->GetRuntime() ? cx->GetRuntime()->GetTimeoutMs() : 0));
        budget = own.get();
    }
    if (alertOnly && !hasList) return EvaluateAlertCounters(cx, groupFlags, modeName, mode, stop, alertOnly, *budget);
    if (t_runs) t_runs->Unplanned();
    std::vector<int> ids;
    if (hasList)
        for (const std::string& piece : CounterMgr::SplitList(idList, ',')) ids.push_back(atoi(piece.c_str()));
    int chartGroup = m_type == 1 || m_type == 2;
    qxString statement, file, name;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        if (IsSet(stop)) {
            m_lock.Unlock();
            return 0;
        }
        auto* counter = static_cast<Counter*>(it.GetValue());
        if (!SelectCounterStatement(counter, groupFlags, modeName, mode, alertOnly, chartGroup, hasList, ids,
                                    statement))
            continue;
        counter->GetName(name);
        file.Sprintf("%s -- %s", m_name.GetText(), name.GetText());
        if (IsSet(stop)) {
            m_lock.Unlock();
            return 0;
        }
        // An alert-only walk (the notifier's) reports a failing counter and goes on, so that
        // one broken counter does not silence every other alert of the server. A counter that
        // runs past its share of the time fails alone on every walk.
        const int ran =
            RunInShare(*budget, file.GetText(), [&]() { return EvaluateStatement(cx, statement, file.GetText()); });
        if (ran < 0 && !alertOnly) {
            PushOutOfTimeElement(cx, counter);
            continue;
        }
        if (!ran && !alertOnly) {
            m_lock.Unlock();
            return 0;
        }
    }
    m_lock.Unlock();
    return 1;
}

int CounterGroup::PushOutOfTimeElement(qxJSContext* cx, Counter* counter) {
    static const char* const kArrays[] = {"_ALL_COUNTERS", "_DASHBOARD_MYSQL_COUNTERS", "_DASHBOARD_SYSTEM_COUNTERS",
                                          "_REALTIME_COUNTERS"};
    if (!cx || m_type < 0 || m_type > 3) return 0;
    qxJSObject array = cx->LookupProperty(cx->GetGlobalObject(), kArrays[m_type]).GetObject();
    const int length = cx->GetArrayLength(array);
    if (length < 0) return 0;
    qxString name;
    counter->GetName(name);
    qxJSObject element = cx->DefineObject(array, std::to_string(length).c_str(), nullptr, qxJSPROP_ENUMERATE);
    if (!element) return 0;
    const struct {
        const char* key;
        qxJSValue value;
    } members[] = {
        {"Group", qxJSValue::FromString(m_name.GetText())},
        {"GID", qxJSValue::FromNumber(m_id)},
        {"GSeq", qxJSValue::FromNumber(m_sequence)},
        {"Name", qxJSValue::FromString(name.GetText())},
        {"CID", qxJSValue::FromNumber(counter->GetId())},
        {"CSeq", qxJSValue::FromNumber(counter->GetSequence())},
        {"Value", qxJSValue::FromString(CounterMgr::kOutOfTimeValue)},
    };
    for (const auto& member : members)
        if (!cx->DefineProperty(element, member.key, member.value, qxJSPROP_ENUMERATE)) return 0;
    return 1;
}

int CounterGroup::EvaluateAlertCounters(qxJSContext* cx, const char* groupFlags, const char* modeName, int mode,
                                        qxEvent* stop, int alertOnly, qxJSTimeBudget& budget) {
    // The generation is read before the definitions: a change made while the plan is built
    // leaves it older than the next round's generation, so that round builds it again.
    const uint64_t generation = DefinitionLock::Generation();
    std::string key = std::to_string(mode) + ':' + std::to_string(alertOnly) + ':' + (modeName ? modeName : "") +
                      ':' + (groupFlags ? groupFlags : "");
    std::shared_ptr<const AlertPlan> plan;
    {
        std::lock_guard<std::mutex> guard(m_planLock);
        auto it = m_plans.find(key);
        if (it != m_plans.end() && it->second->generation == generation) plan = it->second;
    }
    const bool fresh = !plan;
    if (fresh) {
        auto built = std::make_shared<AlertPlan>();
        built->generation = generation;
        const std::vector<int> none;
        qxString statement, name, uptime;
        m_lock.ReadLock();
        const int chartGroup = m_type == 1 || m_type == 2;
        for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
            if (IsSet(stop)) {
                m_lock.Unlock();
                return 0;
            }
            auto* counter = static_cast<Counter*>(it.GetValue());
            if (!SelectCounterStatement(counter, groupFlags, modeName, mode, alertOnly, chartGroup, 0, none,
                                        statement))
                continue;
            counter->GetName(name);
            PlannedStatement planned;
            planned.counter.gid = m_id;
            planned.counter.cid = counter->GetId();
            planned.counter.gseq = m_sequence;
            planned.counter.cseq = counter->GetSequence();
            planned.counter.storedReadsOnly = MembersNameOnlyStoredReads(statement, 1);
            planned.counter.readsOthers = !MembersNameOnlyStoredReads(statement, 2);
            planned.file = std::string(m_name.GetText()) + " -- " + name.GetText();
            planned.bytecode = CompiledStatement(cx, statement.GetText(), statement.GetLength(), planned.file.c_str());
            if (!planned.bytecode) {
                planned.text.assign(statement.GetText(), statement.GetLength());
                // Compiled (and reported) again in each later round: never kept.
                planned.counter.storedReadsOnly = false;
            }
            // The notifier keeps a delta counter (one with an Uptime) in mode 0 only when its
            // Uptime reads empty: a mode-0 round runs the Uptime first and the whole statement
            // only then. An Uptime that throws runs the statement too (which reports it).
            if (planned.bytecode && alertOnly && mode == 0 && counter->GetStatementPart("Uptime", uptime)) {
                std::string gate = "try { (\n";
                gate.append(uptime.GetText(), uptime.GetLength());
                gate += "\n) } catch (e) { undefined }";
                planned.uptimeGate =
                    CompiledStatement(cx, gate.data(), gate.size(), (planned.file + " (Uptime)").c_str());
            }
            built->statements.push_back(std::move(planned));
        }
        m_lock.Unlock();
        std::lock_guard<std::mutex> guard(m_planLock);
        // Walks of servers with other managed groups add plans of their own; a group keeps a
        // bounded number of them.
        if (m_plans.size() >= 64) m_plans.clear();
        m_plans[key] = built;
        plan = std::move(built);
    }
    // A failing counter is reported and the others go on. One that did not compile is compiled
    // (and reported) again in each later round, as when it was first built.
    CounterRunObserver* runs = t_runs;
    for (const PlannedStatement& planned : plan->statements) {
        if (IsSet(stop)) return 0;
        if (runs) {
            // A counter whose inputs did not change keeps its last result: nothing of it runs.
            if (runs->Keep(planned.counter)) continue;
            runs->Begin(planned.counter);
        }
        // The gate and the statement share the counter's part of the round's time.
        const int ran = RunInShare(budget, planned.file.c_str(), [&]() {
            if (planned.uptimeGate && UptimeReadsAsText(cx, planned.uptimeGate)) return 1;
            if (planned.bytecode) return cx->EvaluateKeptBytecode(planned.bytecode, nullptr);
            if (!fresh) return EvaluateStatement(cx, planned.text.data(), planned.text.size(), planned.file.c_str());
            return 1;
        });
        if (ran < 0 && runs) runs->OutOfTime();
        if (runs) runs->End();
    }
    return 1;
}

int CounterGroup::EvaluateCounter(qxJSContext* cx, int counterId) {
    qxString statement, name;
    GetCounterScript(counterId, statement);
    m_lock.ReadLock();
    name.SetAs(m_name);
    m_lock.Unlock();
    return Evaluate(cx, statement, name.GetText(), counterId);
}
