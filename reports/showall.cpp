// ShowAll: the monitors page and the JSON interface's monitor values.
#include "reports/showall.h"

#include <strings.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/cachedbmgr.h"
#include "collect/collectionproblems.h"
#include "collect/cachemgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "reports/serveruse.h"
#include "reports/webobjects.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "src/qxutil.h"
#include "web/downloads.h"
#include "web/usermgr.h"

// Answers requests for one server's monitors, as page JSON, a CSV download or the JSON interface's
// values. HandleAction checks the tab right and picks a handler; handlers leave status, body kind
// and body in members, which Create sends unless the handler has already replied. Current, delta
// and since-base values come from the server's stored evaluation through AnswerFromCache, which
// evaluates or waits when nothing is stored; history, CSV and single-monitor requests run the
// scripts through EvaluateMonitors. The interface rewrites the page's stored text and keeps the
// rewritten elements per server and mode. Work on a server's stores happens while a ServerUse
// holds its in-use count.
std::atomic<uint32_t> ShowAll::s_reportWaitMs{0};

// Appended directly to the requested name, hence the leading blank and dash.
const char ShowAll::kUnknownServerText[] = " - Server Does not exist, Please check the server name.";
const char ShowAll::kTooLongText[] = "Evaluation of the monitors is taking too long, please try again.";

namespace {

const char kSource[] = "showall";
// AnswerCacheText is called with the lengths of this prefix and the next as plain numbers, 10 and
// 26, so a change to either text needs the matching change at the calls.
const char kErrorPrefix[] = "[{\"Error\":";
const char kReferenceErrorPrefix[] = "[{\"Error\":\"ReferenceError:";
const char kInternalErrorText[] = "An internal error occurred. Please check the log for details";
const char kTimeFormat[] = " %a %b %d %Y %I:%M:%S %p";
// The name of a separator row of the monitors list.
const char kSeparatorText[] = "<!-- Separator -->";
const int kMonitorsTab = 1;

// A null event counts as not set; a wait of 0 only polls.
int IsSet(qxEvent* event) { return event && event->Wait(0); }

// Steady clock: a change of the system time neither stretches nor cuts a wait. The values are good
// only for differences, not as dates.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Position of a mode's event in cacheGates. The history modes have no gate and give -1, which must
// not be used as an index, so they have to be answered before AnswerFromCache is reached.
int GateIndex(int mode) { return mode == 0 ? 0 : mode == 1 ? 1 : mode == 6 ? 2 : -1; }

// Request evaluations of one server and mode on an empty cache pass one at a time, so that
// requests arriving together make one evaluation and read its stored text.
std::timed_mutex& EvaluationLock(const ConnectionDetails& server, int mode) {
    // mapLock covers only the lookup, not the evaluation. Entries are not removed and each mutex
    // sits in its own allocation, so the returned reference stays valid after mapLock is released.
    static std::mutex mapLock;
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
    std::lock_guard<std::mutex> guard(mapLock);
    std::unique_ptr<std::timed_mutex>& slot = locks[std::string(server.directoryPath.GetText()) + "#" +
                                                    std::to_string(mode)];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    return *slot;
}

// Case-insensitive search; -1 when absent.
long FindNoCase(const std::string& text, const char* what) {
    const size_t n = strlen(what);
    if (n == 0 || text.size() < n) return -1;
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, what, n) == 0) return static_cast<long>(i);
    return -1;
}

// Takes only the exact form "<br>", in either case: "a<BR>b" becomes two lines. The search
// restarts from the front after each replacement and ends because the inserted CR LF holds no tag.
std::string BreaksToLines(std::string text) {
    for (long at = FindNoCase(text, "<br>"); at >= 0; at = FindNoCase(text, "<br>"))
        text.replace(static_cast<size_t>(at), 4, "\r\n");
    return text;
}

// The first line including its CR LF (the whole text when it has none).
std::string FirstLine(const std::string& text) {
    const size_t end = text.find("\r\n");
    return end == std::string::npos ? text : text.substr(0, end + 2);
}

// A text without CR LF is emptied, which lets the loop of MergeCsvReports reach its end on an
// unterminated last line.
void DropFirstLine(std::string& text) {
    const size_t end = text.find("\r\n");
    if (end == std::string::npos)
        text.clear();
    else
        text.erase(0, end + 2);
}

// A time of the CSV header, in this machine's zone and naming it (" Thu Dec 11 2025 05:48:20 AM UTC").
void FormatTime(const char* seconds, qxString& out) {
    // A null or non-numeric text counts as 0, so the header then shows the start of the epoch.
    const int64_t when = strtoll(seconds ? seconds : "0", nullptr, 10);
    FormatLocalTime(when, kTimeFormat, out);
    out.Add(" ");
    AppendLocalZoneName(when, out);
}

// ---- the page's stored evaluation in the interface's form --------------------------------------

void SkipBlanks(const std::string& t, size_t& p) {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) ++p;
}

// The end of the JSON value that starts at p (a string, an object or array with everything in
// it, or a bare word), or npos when the text ends first.
size_t ValueEnd(const std::string& t, size_t p) {
    if (p >= t.size()) return std::string::npos;
    if (t[p] == '"') {
        for (size_t i = p + 1; i < t.size(); ++i) {
            // The character after a backslash is skipped so that an escaped quote does not end the
            // string: for "a\"b" (six characters) the result is 6, where a plain search for the
            // next quote would give 4.
            if (t[i] == '\\') {
                ++i;
                continue;
            }
            if (t[i] == '"') return i + 1;
        }
        return std::string::npos;
    }
    if (t[p] == '{' || t[p] == '[') {
        // Both kinds of bracket share one depth count, and their pairing is not checked. In
        // {"a":[1]} the depth runs 1, 2, 1, 0 and the result is 9, just past the last brace.
        int depth = 0;
        for (size_t i = p; i < t.size(); ++i) {
            const char c = t[i];
            // A string inside is stepped over as a whole, so brackets in its text do not change
            // the depth. i is set to its last character because the loop adds one.
            if (c == '"') {
                const size_t end = ValueEnd(t, i);
                if (end == std::string::npos) return end;
                i = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string::npos;
    }
    // A bare word runs to the next comma or closing bracket, including blanks before it. At the
    // end of the text it gives the text's size rather than npos; the caller then notices the
    // missing bracket on its next step.
    size_t i = p;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

// The property name a key of the page's short form stands for.
const char* LongPropertyOf(const std::string& key) {
    // Matching is exact and case-sensitive, which keeps "C", "Cr" and "Ca" apart. For a key not
    // listed the result is null and the caller goes on with the key itself.
    static const struct {
        const char* shortKey;
        const char* name;
    } kKeys[] = {{"G", "GID"},    {"C", "CID"},    {"SV", "SeriesValues"}, {"TS", "Timestamp"}, {"U", "Uptime"},
                 {"V", "Value"},  {"B", "Barchart"}, {"Wa", "Warning"},    {"Cr", "Critical"},  {"Ca", "Catalog"}};
    for (const auto& k : kKeys)
        if (key == k.shortKey) return k.name;
    return nullptr;
}

// With exact 1 the case must match, with 0 it is ignored.
bool IsAnyOf(const std::string& name, std::initializer_list<const char*> names, int exact) {
    for (const char* n : names)
        if (exact ? name == n : strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

}  // namespace

// The evaluation the page stores (short key names, every property, the server's start time on
// the first element) rewritten as the JSON interface answers a fresh evaluation of the same mode:
// the properties the interface keeps under their long names, separator rows left out, the alert
// status and condition as AlertStatus and AlertCondition, and each element's CaptureInterval
// (captureInterval, 0: none). The elements and the text of every value stay as stored. false when
// the text is no array of objects.
bool ShowAll::StoredToInterfaceForm(const std::string& stored, int captureInterval, qxString& out) {
    // out is written only on success; on false it keeps what it held.
    std::vector<std::string> elements;
    if (!StoredToInterfaceElements(stored, elements)) return false;
    JoinInterfaceElements(elements, captureInterval, out);
    return true;
}

void ShowAll::JoinInterfaceElements(const std::vector<std::string>& elements, int captureInterval, qxString& out) {
    // The elements come without their closing brace, and this tail supplies it. With an interval
    // of 5000 the element {"Name":"x" becomes {"Name":"x", "CaptureInterval":"5000"}. With 0 only
    // the brace is added.
    const std::string interval =
        captureInterval ? ", \"CaptureInterval\":\"" + std::to_string(captureInterval) + "\"}" : std::string("}");
    // Two for the outer brackets and two per element for the comma and blank. The first element
    // needs no separator, so the reserve is slightly larger than the result and the text is built
    // in one allocation.
    size_t length = 2;
    for (const std::string& element : elements) length += element.size() + interval.size() + 2;
    std::string result;
    result.reserve(length);
    result += "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) result += ", ";
        result += elements[i];
        result += interval;
    }
    result += "]";
    out.SetAs(result.c_str(), static_cast<int>(result.size()));
}

// Reads the text once from left to right with p as the cursor and copies values as raw JSON,
// without decoding them. On false, elements may already hold the objects read before the bad spot,
// so the caller must not use them.
bool ShowAll::StoredToInterfaceElements(const std::string& stored, std::vector<std::string>& elements) {
    elements.clear();
    CounterMgr* mgr = CounterMgr::PeekInstance();
    // Values are compared in their stored form, so the separator's name is escaped and quoted the
    // same way first.
    qxString separator(kSeparatorText);
    separator.EscapeJSON();
    const std::string escapedSeparator = "\"" + std::string(separator.GetText()) + "\"";
    size_t p = 0;
    SkipBlanks(stored, p);
    if (p >= stored.size() || stored[p] != '[') return false;
    ++p;
    for (;;) {
        SkipBlanks(stored, p);
        if (p >= stored.size()) return false;
        // Whatever follows the closing bracket is not looked at.
        if (stored[p] == ']') break;
        if (stored[p] == ',') {
            ++p;
            continue;
        }
        if (stored[p] != '{') return false;
        ++p;
        std::string piece;
        int written = 0;
        bool dropped = false;
        for (;;) {
            SkipBlanks(stored, p);
            if (p >= stored.size()) return false;
            if (stored[p] == '}') {
                ++p;
                break;
            }
            if (stored[p] == ',') {
                ++p;
                continue;
            }
            // A key has to be a quoted string. keyEnd lies one past its closing quote, so the name
            // is two shorter than the span: with "SV" at p = 10, keyEnd is 14 and the name is the
            // two characters from 11.
            const size_t keyEnd = ValueEnd(stored, p);
            if (keyEnd == std::string::npos || stored[p] != '"') return false;
            const std::string key = stored.substr(p + 1, keyEnd - p - 2);
            p = keyEnd;
            SkipBlanks(stored, p);
            if (p >= stored.size() || stored[p] != ':') return false;
            ++p;
            SkipBlanks(stored, p);
            const size_t valueEnd = ValueEnd(stored, p);
            if (valueEnd == std::string::npos) return false;
            const std::string value = stored.substr(p, valueEnd - p);
            p = valueEnd;
            // The rest of a separator row is still parsed, though nothing is kept, so that p ends
            // up behind its closing brace and the next element starts in the right place.
            if (dropped) continue;
            // The alert status and condition follow the properties; the start time is the page's.
            if (key == "AS" || key == "AC") {
                piece += key == "AS" ? ", \"AlertStatus\":" : ", \"AlertCondition\":";
                piece += value;
                continue;
            }
            if (key == "AST") continue;
            const char* longName = LongPropertyOf(key);
            const std::string name = longName ? longName : key;
            // These are left out in any case, even when the counter manager would call one a
            // script property, so this test has to come before the one that lets script properties
            // through.
            if (IsAnyOf(name, {"SeriesCaption", "Format", "Questions", "Barchart"}, 0)) continue;
            // A property gets past this point only as a script property or by one of the fixed
            // names. Without a counter manager no script property is recognised and only the fixed
            // names remain.
            if (!(mgr && mgr->IsScriptProperty(name.c_str())) &&
                !IsAnyOf(name, {"GID", "CID", "Catalog", "Barchart", "AlertStatus", "Format", "Chart"}, 1) &&
                !IsAnyOf(name, {"Group", "Name"}, 1))
                continue;
            // value still carries its quotes, which is why the compared text has them too. What
            // was already collected for this element is thrown away below.
            if (name == "Name" && strcasecmp(value.c_str(), escapedSeparator.c_str()) == 0) {
                dropped = true;
                continue;
            }
            if (name == "AlertCondition") continue;
            // Taken out after the pass test above because the script properties or the fixed names
            // may have let them through.
            if (IsAnyOf(name, {"GID", "CID", "AdviceText", "DocText", "CSeq", "GSeq", "MailAlert", "Formula"}, 0))
                continue;
            // Counts the properties written, so the comma stands between them and not before the
            // first.
            if (written++) piece += ", ";
            piece += "\"";
            piece += CountersArray::RenameKey(name.c_str(), 1, 0);
            piece += "\":";
            piece += value;
        }
        if (dropped || piece.empty()) continue;
        // The closing brace is left off on purpose: JoinInterfaceElements adds it together with
        // the interval, which changes from request to request while the elements are kept.
        elements.push_back("{" + piece);
    }
    return true;
}

namespace {

}  // namespace

// The object lives on the stack for one request. A missing _action is taken as an empty string,
// which matches no handler. ExportCsv sends its own reply and sets m_replySent, so a second one is
// not sent here. The result is 1 whatever the handler returned.
int ShowAll::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ShowAll object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    object.HandleAction(action ? action->GetText() : "");
    if (!object.m_replySent) object.SendResponse();
    return 1;
}

int ShowAllFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ShowAll::Create(request, passThrough, sessionKey);
}

// Gives an empty string for a missing parameter, not null, so callers can hand the result directly
// to strcmp, atoi or strtoll.
const char* ShowAll::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

void ShowAll::SetReportWaitForTest(uint32_t ms) { s_reportWaitMs.store(ms); }

// In milliseconds. A test value of 0 means none is set; without a configuration manager the limit
// is 60 seconds.
uint32_t ShowAll::GetReportWaitMs() {
    const uint32_t test = s_reportWaitMs.load();
    if (test) return test;
    return static_cast<uint32_t>(g_ConfigMgr ? g_ConfigMgr->GetReportWaitSeconds() : 60) * 1000u;
}

// An empty or unknown type means the current values. The words are case-sensitive.
// GetAllMonitorsValues has its own mapping, in which "history" and "historyalltime" lead to the
// opposite modes, so the two must not be merged.
int ShowAll::ModeOfShowType(const char* type) {
    if (strcmp(type, "latest") == 0) return kResolveDelta;
    if (strcmp(type, "basetime") == 0) return kResolveSinceBase;
    if (strcmp(type, "history") == 0) return kResolveRange;
    if (strcmp(type, "historyalltime") == 0) return kResolveAtTime;
    return kResolveCurrent;
}

// The tab check stands before the dispatch, so a new action added below it is covered as well.
// Action names are matched without regard to case; an unknown one leaves the body untouched.
int ShowAll::HandleAction(const char* action) {
    SetContentType(kTextPlain);
    if (!RequireTab(kMonitorsTab)) return 0;
    if (strcasecmp(action, "InnerHtmlForServer") == 0) return GetServerMonitors(kJson);
    if (strcasecmp(action, "GetGroups") == 0) return GetGroups();
    if (strcasecmp(action, "CounterDetails") == 0) return GetCounterDetails();
    if (strcasecmp(action, "FlushStatus") == 0) return FlushServerStatus();
    if (strcasecmp(action, "ExportAsCSV") == 0) return GetServerMonitors(kCsv);
    if (strcasecmp(action, "GetCollectionProblems") == 0) return GetCollectionProblems();
    return 0;
}

// Lists the problems recorded for the server's collections, then one entry for each part that its
// settings leave uncollected, so the page can tell why a monitor has no value. With nothing to
// report the answer is an empty array.
int ShowAll::GetCollectionProblems() {
    const std::string name = Param("_servername");
    ServerUse use;
    if (!UseServer(use, name.c_str(), 1, 1)) return 0;
    std::string out = "[";
    CounterMgr* mgr = CounterMgr::PeekInstance();
    // Appends one object to the array. Only the text and the monitor names are escaped; part and
    // catalog are copied as they are and so must hold nothing that JSON would need escaped. reads
    // is the script name prefix handed to MonitorsReading.
    auto add = [&out, mgr](const std::string& part, const std::string& catalog, const std::string& reads,
                           const std::string& text) {
        qxString escaped(text.c_str());
        escaped.EscapeJSON();
        // out starts as "[", so a length above 1 means an object is already there and a comma is
        // due.
        if (out.size() > 1) out += ",";
        out += "{\"Part\":\"" + part + "\", \"Catalog\":\"" + catalog + "\", \"Text\":\"" + escaped.GetText() +
               "\", \"Monitors\":[";
        // The monitors whose scripts read what the part leaves unread, as "<group>\n<counter>".
        std::vector<std::string> monitors;
        // Without a counter manager the entry is still listed, with an empty Monitors array.
        if (mgr) monitors = mgr->MonitorsReading(reads.c_str());
        for (size_t i = 0; i < monitors.size(); ++i) {
            qxString one(monitors[i].c_str());
            one.EscapeJSON();
            out += std::string(i ? "," : "") + "\"" + one.GetText() + "\"";
        }
        out += "]}";
    };
    for (const CollectionProblems::Problem& p : CollectionProblems::Of(use.Record().directoryId.GetText()))
        add(p.part, p.catalog, p.reads, p.text);
    // The replica figures of a server not monitored as a replica are never read.
    if (!use.Record().is_repl) add("replica", "MySQL", "Qorval.MySQL.Slave.", "not a replica");
    // Nor what the server's settings leave out: the host figures without host monitoring, the
    // error log's without its collection.
    if (use.Record().is_sshneeded != 1)
        add("host", "System", "Qorval.System.", "host figures are not collected: no SSH login is set for this server's host");
    if (use.Record().errorlog_status != 1)
        add("errorlog", "MySQL", "Qorval.MySQL.ErrorLog.", "the error log is not collected (off in this server's settings)");
    if (use.Record().deadlockmonitor_status != 1)
        add("deadlocks", "MySQL", "Qorval.MySQL.InnodbStatus.Deadlock_",
            "deadlocks are not watched (deadlock monitoring is off in this server's settings)");
    out += "]";
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(out.c_str());
    return 1;
}

int ShowAll::CanSeeServer(const char* name) {
    UserMgr users(nullptr, 0);
    return users.HasServerAccessByName(m_sessionKey, name);
}

// Returns 1 only when the request is counted in. A server the user may not see has the same
// outcome as one that does not exist, so the reply does not tell them apart. After a failed wait
// or a stop nothing is written to the reply, and the caller decides what to say.
int ShowAll::UseServer(ServerUse& use, const char* name, int answerUnknown, int checkAccess) {
    const int outcome = !checkAccess || CanSeeServer(name) ? use.Begin(name) : ServerUse::kUnknown;
    if (outcome == ServerUse::kUnknown && answerUnknown) AnswerUnknownServer(name);
    if (outcome == ServerUse::kRebuilding) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(ServerUse::kRebuildingText);
    }
    return outcome == ServerUse::kInUse;
}

void ShowAll::AnswerUnknownServer(const char* name) {
    m_status.SetAs("FAILURE");
    // The text is not JSON, so a kind set earlier must not stay.
    m_bodyKind.Clear();
    m_body.SetAs(name);
    m_body.Add(kUnknownServerText);
}

// ---------------------------------------------------------------------------------------------
// InnerHtmlForServer and ExportAsCSV

int ShowAll::GetServerMonitors(int form) {
    const std::string name = Param("_servername");
    const char* type = Param("_showtype");
    const int mode = ModeOfShowType(type);
    ServerUse use;
    // The page is answered as for a server that has just gone; a download needs a reason.
    if (!UseServer(use, name.c_str(), form == kCsv, 1)) {
        // An unknown or rebuilding server has already set a status. An empty one means the
        // collection wait failed or the server is being stopped, which UseServer leaves
        // unexplained.
        if (form == kCsv && !m_status.GetLength()) {
            m_status.SetAs("FAILURE");
            m_body.SetAs("The server is being changed; the report cannot be made now.");
        }
        return 0;
    }
    if (form == kCsv) return ExportCsv(use.Record(), mode);
    // History answers depend on the times in the request, so they are evaluated afresh and do not
    // use the stored text.
    if (mode == kResolveRange || mode == kResolveAtTime) {
        qxString text;
        if (!EvaluateMonitors(use.Record(), mode, kJson, Param("_historyfrom"), Param("_historyto"), 0, 0, 0, text))
            return 0;
        m_bodyKind.SetAs("JSON");
        m_body.Add(text);
        return 1;
    }
    // Declared after use, so the leased readers are given back before the in-use count drops and
    // the server can be freed.
    ChartReaders::Lease readers(use.Record());
    m_readers = &readers;
    const int answered = AnswerFromCache(use.Record(), use.StopEvent(), mode);
    // m_readers points at a local object and has to be cleared before that goes out of scope.
    m_readers = nullptr;
    return answered;
}

// The length picks both the prefix and how much is compared. With 10 any error report makes the
// status FAILURE; with 26 only a ReferenceError does, so a stored report of another script error
// goes out as SUCCESS. The text itself is answered in both cases.
void ShowAll::AnswerCacheText(const qxString& text, int errorPrefixLength) {
    m_bodyKind.SetAs("JSON");
    const char* prefix = errorPrefixLength == 10 ? kErrorPrefix : kReferenceErrorPrefix;
    const int failed = strncasecmp(text.GetText(), prefix, static_cast<size_t>(errorPrefixLength)) == 0;
    m_status.SetAs(failed ? "FAILURE" : "SUCCESS");
    m_body.SetAs(text);
}

// Returns 1 when the gate is open, 0 when the server is being stopped and -1 when the deadline has
// passed. It waits in slices of at most 100 ms so that a stop is noticed soon: with 250 ms left
// the waits are 100, 100 and 50. A null gate counts as open, and a stop wins over an opened gate.
int ShowAll::WaitForGate(qxEvent* gate, qxEvent* stop, int64_t deadline) {
    for (;;) {
        if (IsSet(stop)) return 0;
        const int64_t left = deadline - NowMs();
        if (left <= 0) return -1;
        if (!gate || gate->Wait(static_cast<uint32_t>(left < 100 ? left : 100))) return IsSet(stop) ? 0 : 1;
    }
}

// Looks for the stored text first, then either evaluates itself or waits for the evaluation that
// is running. The result 1 means a text was answered, which can be an error report, so callers
// that need values must also look at m_status. A stop gives 0 without a reply text.
int ShowAll::AnswerFromCache(ConnectionDetails& server, qxEvent* stop, int mode) {
    // The wait's limit is read from the settings only when the request has to wait.
    const int64_t started = NowMs();
    // 0 stands for not yet worked out. The limit counts from the start of the request, so time
    // spent on the first read is included, and every wait below shares the one deadline.
    int64_t deadline = 0;
    auto waitDeadline = [&]() {
        if (!deadline) deadline = started + GetReportWaitMs();
        return deadline;
    };
    // The gate is set while no cache evaluation of this mode runs.
    qxEvent* gate = server.cacheGates[GateIndex(mode)];
    // Uses the leased connection when there is one and otherwise opens the store for this single
    // read. open reports whether the store could be opened, which later decides between reading
    // and evaluating.
    auto readSnapshot = [&](qxString& text, int& open) {
        if (CacheDbMgr* kept = m_readers ? m_readers->Cache() : nullptr) {
            open = 1;
            kept->GetMonitorSnapshot(text, mode);
            return;
        }
        CacheDbMgr cache(server, stop, 1);
        open = cache.IsOpen();
        if (open) cache.GetMonitorSnapshot(text, mode);
    };
    auto evaluate = [&](qxString& text) {
        CacheEvaluationJob job;
        job.cacheMgr = server.cacheMgr;
        job.mode = mode;
        job.stop = stop;
        if (server.cacheMgr) server.cacheMgr->EvaluateForRequest(job);
        text.SetAs(job.result);
    };
    auto timedOut = [this]() {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs(kTooLongText);
        return 0;
    };

    qxString text;
    int open = 0;
    // The first look takes no lock: when a text is stored, requests do not hold each other up.
    readSnapshot(text, open);
    if (text.GetLength()) {
        AnswerCacheText(text, 10);
        return 1;
    }
    if (IsSet(gate) || !gate) {
        // No cache evaluation runs: this request evaluates, unless another request that came
        // at the same time has done so meanwhile.
        std::timed_mutex& lock = EvaluationLock(server, mode);
        for (;;) {
            if (IsSet(stop)) return 0;
            if (NowMs() >= waitDeadline()) return timedOut();
            // Tried in slices of 100 ms so that the stop event and the deadline are looked at
            // between tries.
            if (lock.try_lock_for(std::chrono::milliseconds(100))) break;
        }
        // The mutex is already locked by the loop above; the guard only takes over releasing it on
        // each return.
        std::lock_guard<std::timed_mutex> held(lock, std::adopt_lock);
        // The request that held the lock before may have stored the text, so it is read again
        // before a second evaluation is made.
        readSnapshot(text, open);
        if (text.GetLength()) {
            AnswerCacheText(text, 10);
            return 1;
        }
        evaluate(text);
        // A stop may have cut the evaluation short, so its result is not answered.
        if (IsSet(stop)) return 0;
        if (!text.GetLength()) {
            m_status.SetAs("FAILURE");
            m_bodyKind.SetAs("JSON");
            // An empty JSON string, so that the body still parses.
            m_body.SetAs("\"\"");
            return 0;
        }
        AnswerCacheText(text, 10);
        return 1;
    }
    // A cache evaluation runs: its text is read once it is stored.
    for (;;) {
        const int passed = WaitForGate(gate, stop, waitDeadline());
        if (passed == 0) return 0;
        if (passed < 0) return timedOut();
        // Reading can also find the store no longer opens; open is then 0 and the next line
        // evaluates in the same pass.
        if (open) readSnapshot(text, open);
        if (!open) evaluate(text);
        if (text.GetLength()) {
            AnswerCacheText(text, 26);
            return 1;
        }
        // The gate was open but no text was there. Waiting on the stop event serves as the pause
        // before the next look and ends at once when the server is being stopped.
        if (stop && stop->Wait(100)) return 0;
    }
}

// Runs the monitor scripts in a fresh context and puts the result in out. groupId 0 means every
// monitor, otherwise the one named by groupId and counterId; from and to matter only to the
// history modes. On failure it returns 0 with status and body already set for the reply.
int ShowAll::EvaluateMonitors(const ConnectionDetails& server, int mode, int form, const char* from, const char* to,
                              int forInterface, int groupId, int counterId, qxString& out) {
    out.Clear();
    // A text already in m_body is taken for a script error's report and kept, so m_body must be
    // empty when EvaluateMonitors is called; a leftover would be sent as the reason for the
    // failure.
    auto failed = [this, &server]() {
        m_status.SetAs("FAILURE");
        if (m_body.GetLength()) {
            m_bodyKind.SetAs("JSON");  // a script error's report
        } else {
            m_bodyKind.Clear();
            m_body.SetAs(kInternalErrorText);
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "EvaluateMonitors: the evaluation failed");
        }
        return 0;
    };
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return failed();
    qxEvent* stop = server.stopEvents[0];
    const int live = mode != kResolveRange && mode != kResolveAtTime;

    // Both stay empty for the JSON forms.
    qxString separator, terminator;
    if (form == kCsv) {
        GetCsvSeparators(separator, terminator);
        qxString header, time;
        header.Add("Qorval Monitors Report for ");
        // Since-base reports are also titled "Current". A delta report of db1 starts "Qorval
        // Monitors Report for Delta for db1", then comes the creation time and an empty line;
        // MergeCsvReports takes the title from the first report it is given.
        if (mode == kResolveCurrent || mode == kResolveSinceBase) header.Add("Current");
        if (mode == kResolveDelta) header.Add("Delta");
        if (mode == kResolveRange) {
            header.Add("History From - ");
            FormatTime(from, time);
            header.Add(time);
            header.Add(" to ");
            FormatTime(to, time);
            header.Add(time);
        }
        if (mode == kResolveAtTime) {
            header.Add("History/Trends To - ");
            FormatTime(to, time);
            header.Add(time);
            header.Add(" ");
        }
        header.Add(" for ");
        header.Add(Param("_servername"));
        header.Add("\r\n");
        header.Add("Report Created on: ");
        FormatTime(Param("_currenttime"), time);
        header.Add(time);
        header.Add("\r\n\r\n");
        out.SetAs(header);
    }

    qxJSContext cx(runtime, ScriptErrorReporter, this);
    ResolveParams params(&cx, server, mode);
    params.stop = stop;
    // A range needs both ends. The at-time mode needs only the end, given both as text and as a
    // number.
    if (mode == kResolveRange) {
        params.rangeStart.SetAs(from);
        params.rangeEnd.SetAs(to);
    }
    if (mode == kResolveAtTime) {
        params.rangeEnd.SetAs(to);
        params.atTime = strtoll(to, nullptr, 10);
    }
    // Not named again below. Being declared after the context, it is destroyed before it.
    ResolveMgr resolver(params);
    if (!cx.IsValid()) return failed();
    // A single monitor needs the shared script files evaluated first, in the same context. The
    // full run follows the server's group configuration instead.
    if (groupId) {
        if (!mgr->EvaluateScriptFiles(&cx, nullptr, stop) || !mgr->EvaluateCounterJS(&cx, groupId, counterId))
            return failed();
    } else if (!mgr->EvaluateAllMonitors(&cx, server.group_configuration.GetText(), stop, mode, 0)) {
        return failed();
    }
    // The scripts leave their results in this global. When it is missing the error goes through
    // the script error reporter, so the reply has the form of a script error.
    qxJSValue all = cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS");
    if (all.IsVoid()) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("JSON");
        ScriptErrorReporter(&cx, "Property does not exist!", nullptr);
        return 0;
    }
    CountersArray counters(&cx, all);
    int64_t untilNext = 0, startTime = 0;
    GetTimeToNextCollection(&server, untilNext, &startTime);
    // Replaces the start time filled in by the call above; a single monitor is given 0.
    startTime = groupId ? 0 : GetServerStartTime(&server);
    qxString rows;
    if (!counters.ConvertToJSONText(live, static_cast<int>(untilNext), startTime, form == kJson ? CountersArray::kJson : 0,
                                    separator.GetText(), terminator.GetText(), &rows, &server, mode, stop, forInterface,
                                    0, 0)) {
        if (!m_body.GetLength())
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "EvaluateMonitors: %s", counters.GetError().GetText());
        return failed();
    }
    // JSON replaces out, while the CSV rows are added behind the header written earlier.
    if (form == kJson)
        out.SetAs(counters.GetText());
    else
        out.Add(rows);
    return 1;
}

// Makes a report from two evaluations: a delta or since-base export is merged with the current
// values, and either history type gives a range report merged with an up-to-the-end one. For the
// current type both modes are the same, so one evaluation serves as both.
int ShowAll::ExportCsv(ConnectionDetails& server, int mode) {
    const char* from = Param("_historyfrom");
    const char* to = Param("_historyto");
    // The first report of the type and the current (or up-to) report it is merged with.
    int firstMode = mode, secondMode = kResolveCurrent;
    if (mode == kResolveRange || mode == kResolveAtTime) {
        firstMode = kResolveRange;
        secondMode = kResolveAtTime;
    }
    qxString first, second;
    if (!EvaluateMonitors(server, firstMode, kCsv, from, to, 0, 0, 0, first)) return 0;
    if (firstMode == secondMode)
        second.SetAs(first);
    else if (!EvaluateMonitors(server, secondMode, kCsv, from, to, 0, 0, 0, second))
        return 0;
    qxString report, headers;
    MergeCsvReports(first, second, report);
    DispositionHeaders(Param("_servername"), ".csv", headers);
    // Sent here because a download needs its own content type and headers; m_replySent then keeps
    // Create from answering again.
    m_request->SendResponse(report.GetText(), static_cast<int>(report.GetLength()), "text/csv", headers.GetText(), 0, 0);
    m_replySent = 1;
    return 1;
}

// Goes through the second report line by line with the first kept in step. A line with "Uptime:"
// is taken from the first report, other lines from the second, and the title from the first. So
// figures that depend on the uptime show the delta or range, and the rest the current value. Every
// pass removes a line of b, which ends the loop.
void ShowAll::MergeCsvReports(const qxString& first, const qxString& second, qxString& out) {
    std::string a = first.GetText(), b = second.GetText(), o;
    for (int n = 0; !b.empty(); ++n) {
        const size_t lineEnd = b.find("\r\n");
        const long bN = lineEnd == std::string::npos ? -1 : static_cast<long>(lineEnd);
        const long bU = FindNoCase(b, "Uptime:");
        // True when the line ends before the next "Uptime:" or none is left, so this line does not
        // hold the word.
        if (bN < bU || bU == -1) {
            o += BreaksToLines(FirstLine(n == 0 ? a : b));
            DropFirstLine(b);
            const size_t aEnd = a.find("\r\n");
            const long aU = FindNoCase(a, "Uptime:");
            // The first report moves on only while its own line lacks "Uptime:". It thus waits at
            // such a line until the second report reaches one.
            if (aU >= 0 && aEnd != std::string::npos && static_cast<long>(aEnd) < aU) DropFirstLine(a);
        } else {
            const long p = FindNoCase(a, "Uptime:");
            if (p > 0) {
                // Cuts the "Uptime:" part off together with the two characters before it, the
                // separator and the opening quote in a row such as a,12,"Uptime: 5": the word is
                // at 6, four characters are kept and a,12 remains.
                o += BreaksToLines(a.substr(0, p >= 2 ? static_cast<size_t>(p - 2) : 0));
                o += "\r\n";
            }
            DropFirstLine(a);
            DropFirstLine(b);
        }
    }
    out.SetAs(o.c_str(), static_cast<int>(o.size()));
}

// ---------------------------------------------------------------------------------------------
// Groups, counter details, flush status

int ShowAll::GetGroups() {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString json;
    if (!mgr || !mgr->GetCountersOfTypeAsJson(json, 0)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(json);
    return 1;
}

int ShowAll::GetCounterDetails() {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString json;
    // A missing or non-numeric id is read as 0. The manager's text holds only the members, so the
    // array and object brackets are put around it below.
    if (!mgr || !mgr->GetCounterDetailsAsJson(atoi(Param("_groupid")), atoi(Param("_counterid")), json)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    m_body.SetAs("[{");
    m_body.Add(json);
    m_body.Add("}]");
    return 1;
}

// Checks the user's right to the action, then access to the server, before it connects. It works
// on a copy of the server's record and takes no in-use count.
int ShowAll::FlushServerStatus() {
    const std::string name = Param("_servername");
    auto fail = [&](const char* reason) {
        m_status.SetAs("FAILURE");
        m_body.Sprintf("Flush status to server %s failed <br />%s", name.c_str(), reason);
        return 0;
    };
    {
        UserMgr users(nullptr, 0);
        if (!users.ValidateAction(m_sessionKey, UserMgr::kFlushStatus)) {
            qxLogError(kSource, __LINE__, -1, name.c_str(), "FlushServerStatus: Permission denied!");
            return fail("Permission denied!!");
        }
    }
    ConnectionDetails server;
    if (!CanSeeServer(name.c_str()) || !g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(name.c_str(), server)) {
        AnswerUnknownServer(name.c_str());
        return 0;
    }
    qxMysql mysql(server.name.GetText(), 0);
    if (!mysql.Connect(server.mysql, -1, 0, 0, nullptr, 60)) {
        qxLogError(kSource, __LINE__, mysql.GetErrorNumber(), server.name.GetText(),
                   "FlushServerStatus: Connection to MySQL failed");
        return fail(mysql.GetErrorText());
    }
    // The reply is fetched and freed so that the connection can take the next statement. A failure
    // here is not reported; the flush goes on.
    if (server.is_rds == 2) {
        mysql.Query("SET SESSION autocommit=1;");
        mysql.StoreResult();
        mysql.FreeResult();
    }
    // LOCAL keeps the statement out of the binary log, so replicas do not run it too.
    if (!mysql.Query("FLUSH LOCAL STATUS")) {
        qxLogError(kSource, __LINE__, mysql.GetErrorNumber(), server.name.GetText(),
                   "FlushServerStatus: Query execution failed");
        return fail(mysql.GetErrorText());
    }
    // A server that compares against a base time gets the page's time as its new base, since the
    // old one lies before the reset. If saving fails the request is answered as failed, but the
    // flush is not undone.
    if (server.base_time > 0 && !UpdateBaseTime(server, strtoll(Param("_curtime"), nullptr, 10))) return fail("");
    m_body.SetAs("1");
    return 1;
}

// Changes the caller's copy and saves the whole record under its present name. The caller must
// have checked g_ConfigMgr, which is used here without a test.
int ShowAll::UpdateBaseTime(ConnectionDetails& server, int64_t time) {
    server.base_time = static_cast<int>(time);
    if (g_ConfigMgr->EditConnection(server, server.name.GetText(), 1)) return 1;
    qxLogError(kSource, __LINE__, -1, server.name.GetText(), "UpdateBaseTime: EditConnection");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The JSON interface

int ShowAll::GetAllMonitorsValues(int form) {
    const std::string name = Param("_server");
    const std::string type = Param("_type");
    ServerUse use;
    if (!UseServer(use, name.c_str(), 1, 0)) return 0;
    ConnectionDetails& server = use.Record();
    qxEvent* stop = use.StopEvent();

    // Words are compared exactly, and an empty or unknown type means the current values.
    int mode = kResolveCurrent;
    if (type == "latest" || type == "delta") mode = kResolveDelta;
    if (type == "basetime") mode = kResolveSinceBase;
    if (type == "historyalltime") mode = kResolveRange;
    if (type == "history") mode = kResolveAtTime;

    qxString first, text;
    if (mode == kResolveRange) return 1;  // answered with an empty body
    if (mode == kResolveAtTime) {
        const char* from = Param("_starttime");
        const char* to = Param("_endtime");
        if (!EvaluateMonitors(server, kResolveRange, form, from, to, 1, 0, 0, first)) return 0;
        // An empty range result ends the request without values to merge.
        if (!first.GetLength()) return 0;
        if (!EvaluateMonitors(server, kResolveAtTime, form, from, to, 1, 0, 0, text)) return 0;
        MergeCounterJsonByName(&text, first.GetText());
        m_bodyKind.SetAs("JSON");
        m_body.Add(text);
        return 1;
    }
    // Modes 0, 1 and 6: the evaluation the monitors page answers, made once per mode after each
    // round (the round empties it) and shared by every request until the next one.
    ChartReaders::Lease readers(server);
    m_readers = &readers;
    // Clears m_readers on every return below. It is declared after readers, so it runs before the
    // lease ends and no pointer to a dead object is left.
    struct Unlend {
        ChartReaders::Lease*& readers;
        ~Unlend() { readers = nullptr; }
    } unlend{m_readers};
    // A delta request needs both evaluations: the delta values are merged by name into the current
    // ones. Either may be answered from the store or made now.
    if (mode == kResolveDelta) {
        if (!InterfaceValuesFromCache(server, stop, kResolveDelta, first)) return 0;
        if (!InterfaceValuesFromCache(server, stop, kResolveCurrent, text)) return 0;
        MergeCounterJsonByName(&text, first.GetText());
    } else if (!InterfaceValuesFromCache(server, stop, mode, text)) {
        return 0;
    }
    // Reading the cache has set SUCCESS, which the interface's answer does not carry.
    m_status.Clear();
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(text);
    return 1;
}

namespace {

// The rewritten form of the last stored text of each server and mode, so requests between two
// rounds only compare the stored text and add the time to the next collection. A form serves
// until the next round rewrites the stored text; one that no request used for a while is
// forgotten by the memory upkeep (ShowAll::ReleaseIdleInterfaceForms), so a burst of requests
// over many servers leaves no copy of each one's evaluation behind.
struct RewrittenForm {
    // The exact text the elements were made from; comparing it shows whether a form is still good,
    // so no round has to announce a change.
    std::string stored;
    std::vector<std::string> elements;
};

// The form is shared and constant, so a request can go on reading it after the upkeep or another
// request has taken it out of the map. usedMs is on the clock of NowMs.
struct KeptForm {
    std::shared_ptr<const RewrittenForm> form;
    int64_t usedMs = 0;
};

// The lock covers the map and the usedMs values, not the contents of the forms, which do not
// change once stored.
struct KeptForms {
    std::mutex lock;
    std::map<std::string, KeptForm> forms;
};

KeptForms& Kept() {
    static KeptForms* kept = new KeptForms();  // never destroyed: requests may end after exit
    return *kept;
}

}  // namespace

// Forgets the forms last used idleMs or more ago and returns how many. One that a request is still
// reading is freed when that request lets go of it.
size_t ShowAll::ReleaseIdleInterfaceForms(int64_t idleMs) {
    KeptForms& kept = Kept();
    const int64_t now = NowMs();
    std::vector<std::shared_ptr<const RewrittenForm>> released;  // freed outside the lock
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        for (auto it = kept.forms.begin(); it != kept.forms.end();) {
            if (now - it->second.usedMs >= idleMs) {
                released.push_back(std::move(it->second.form));
                it = kept.forms.erase(it);
            } else {
                ++it;
            }
        }
    }
    return released.size();
}

size_t ShowAll::KeptInterfaceFormsForTest() {
    KeptForms& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    return kept.forms.size();
}

// Lets AnswerFromCache put the page's text into m_body, turns that into the interface's form in
// out and empties m_body again. On 0 m_body keeps any failure text for the reply.
int ShowAll::InterfaceValuesFromCache(ConnectionDetails& server, qxEvent* stop, int mode, qxString& out) {
    out.Clear();
    if (!AnswerFromCache(server, stop, mode)) return 0;
    // AnswerFromCache also returns 1 for a stored error report, which must not be rewritten as
    // values.
    if (m_status.EqualsNoCase("FAILURE")) return 0;
    KeptForms& kept = Kept();
    const std::string key = std::string(server.directoryPath.GetText()) + "#" + std::to_string(mode);
    std::shared_ptr<const RewrittenForm> form;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        auto it = kept.forms.find(key);
        if (it != kept.forms.end()) {
            // Copying the pointer under the lock is enough; the comparison and the joining below
            // need no lock.
            form = it->second.form;
            it->second.usedMs = NowMs();
        }
    }
    const size_t length = m_body.GetLength();
    if (!form || form->stored.size() != length || memcmp(form->stored.data(), m_body.GetText(), length) != 0) {
        // Made outside the lock so that other servers' requests are not held up. Two requests may
        // rewrite the same text at once; the later one replaces an equal form.
        auto made = std::make_shared<RewrittenForm>();
        made->stored.assign(m_body.GetText(), length);
        if (!StoredToInterfaceElements(made->stored, made->elements)) {
            qxLogError(kSource, __LINE__, -1, server.name.GetText(),
                       "GetAllMonitorsValues: the stored evaluation of mode %d is not an array", mode);
            m_status.SetAs("FAILURE");
            m_bodyKind.Clear();
            m_body.SetAs(kInternalErrorText);
            return 0;
        }
        form = made;
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.forms[key] = KeptForm{form, NowMs()};
    }
    // The time is worked out for each request, since it runs down while the elements stay the
    // same. It is in milliseconds, and at 0 the elements get no CaptureInterval.
    JoinInterfaceElements(form->elements, static_cast<int>(TimeToNextCollection(server)), out);
    m_body.Clear();
    return 1;
}

// Milliseconds until the next sample is due, 0 when it is due already. The leased connections
// spare opening the sample files for each request.
int64_t ShowAll::TimeToNextCollection(const ConnectionDetails& server) {
    int64_t untilNext = 0;
    if (!m_readers || !m_readers->Has()) {
        GetTimeToNextCollection(&server, untilNext, nullptr);
        return untilNext;
    }
    // As GetTimeToNextCollection, on the set's connections: the newest sample of mysql.data
    // (and of system.data for host figures over SSH on "linux") plus the interval.
    auto newestOf = [&](int kind) -> int64_t {
        const qxSQLiteDB* file = m_readers->Samples(kind);
        // A file the lease has no connection for is read the usual way.
        if (!file) return GetLastTimestamp(&server, kind, nullptr);
        qxSQLite db(*file, server.name.GetText());
        sqlite3_stmt* stmt = nullptr;
        int64_t newest = 0;
        const char* failed = nullptr;
        // An aggregate without grouping gives one row even for an empty table, with a null
        // maximum. After an error newest stays 0, so the time left comes out as 0 unless the other
        // file has a sample.
        if (!db.Prepare(&stmt, "SELECT MAX(timestamp_id), [server_timestamp], [server_start_time] FROM "
                               "[timestamp_master]"))
            failed = "prepare";
        else if (!db.Step(&stmt, 0))
            failed = "execute";
        else if (db.GetLastResult() == SQLITE_ROW)
            newest = db.GetInt64(&stmt, 1);
        if (failed)
            qxLogError(kSource, __LINE__, -1, server.name.GetText(),
                       "GetLastTimestamp: Unable to %s SQLite statement -- %s", failed, db.GetErrorText());
        db.Finalize(&stmt);
        return newest;
    };
    int64_t newest = newestOf(0);
    if (server.is_sshneeded == 1 && strcasecmp(server.server_os.GetText(), "linux") == 0) {
        const int64_t system = newestOf(1);
        if (system > newest) newest = system;
    }
    // With the newest sample at 1000, an interval of 300 and the time at 1100, 200 seconds are
    // left and the result is 200000. An overdue collection gives a negative value, answered as 0.
    const int64_t left = (newest + server.capture_interval - static_cast<int64_t>(time(nullptr))) * 1000;
    return left < 0 ? 0 : left;
}

int ShowAll::GetMonitorValue(int form) {
    const int groupId = atoi(Param("_group_id")), counterId = atoi(Param("_counter_id"));
    // atoi gives 0 for a missing or non-numeric id, so such requests are refused before the server
    // is touched. EvaluateMonitors would take group 0 to mean every monitor. The message carries
    // quotes because the body is announced as JSON.
    if (groupId == 0 || counterId == 0) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("\"_group_id or _counter_id cannot be 0 or empty.!!!!\"");
        return 0;
    }
    int hasUptime = 0;
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) {
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(groupId, counterId, properties);
        // Only a monitor with an Uptime property is evaluated as a delta or over a range. For
        // others delta falls back to the current value and history to the value at the end time.
        hasUptime = properties.Find("Uptime") != nullptr;
    }
    const std::string type = Param("_type");
    int mode = kResolveCurrent;
    if (type == "delta") mode = hasUptime ? kResolveDelta : kResolveCurrent;
    if (type == "history") mode = hasUptime ? kResolveRange : kResolveAtTime;

    const std::string name = Param("_server");
    ServerUse use;
    if (!UseServer(use, name.c_str(), 1, 0)) return 0;
    const ConnectionDetails& server = use.Record();
    // Without an end time the resolver is given the number 0 as text and not an empty string.
    const char* to = *Param("_endtime") ? Param("_endtime") : "0";
    qxString text;
    // A single monitor is evaluated for each request and does not use the stored text.
    if (!EvaluateMonitors(server, mode, form, Param("_starttime"), to, 1, groupId, counterId, text)) return 0;
    m_bodyKind.SetAs("JSON");
    m_body.Add("[");
    m_body.Add(text);
    m_body.Add("]");
    return 1;
}
