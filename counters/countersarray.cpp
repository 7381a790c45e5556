// CountersArray: reading a result array of a counter evaluation back from its context.
#include "counters/countersarray.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <json/json.h>

#include "alerts/eventdbmgr.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "src/qxcsv.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

// Reads the array of objects that counter scripts leave in an engine context and turns it into
// JSON, delimited rows or alert records. ConvertToJSONText drives the whole array through
// AppendElementJSON, which filters, renames and escapes the properties of one element; other
// methods handle a single element. JSON results land in m_text and messages in m_error, so a new
// conversion overwrites the last. Reading a property may run script code, so the whole-array path
// limits the time of each element and falls back to PlainText through m_noCalls. Counters with an
// Uptime may be evaluated again in a second context, kept in m_delta.
const char kFailed[] = "Failed to evaluate javascript, check log file for more details";
const char kSeparator[] = "<!-- Separator -->";

// A null event counts as not set, so callers without a way to stop may pass none.
int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }
int Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
// A non-zero exact compares with case, 0 without; the filters below rely on both forms.
int IsOneOf(const char* name, std::initializer_list<const char*> names, int exact) {
    for (const char* n : names)
        if (exact ? strcmp(name, n) == 0 : Is(name, n)) return 1;
    return 0;
}

// A number as the engine writes it: the shortest digits that read back as the same number, in
// plain notation from 1e-6 up to 1e21 and as "1e+21", "1e-7" beyond.
std::string NumberText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    // Catches negative zero as well, which the formats below would print as -0.
    if (value == 0) return "0";
    char text[400];
    int digits = 1;
    // Tries one digit, then two and so on, until the text reads back as the same double; 17 digits
    // are enough for any double, so that count needs no test.
    for (; digits < 17; ++digits) {
        snprintf(text, sizeof text, "%.*e", digits - 1, value);
        if (strtod(text, nullptr) == value) break;
    }
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        // The exponent of the shortest digits; as many decimals as they need past the point.
        const int exponent = atoi(strchr(text, 'e') + 1);
        // 1234.5 needs five digits, 1.2345e+03, so 5 - 1 - 3 gives one decimal. 1500 needs two,
        // 1.5e+03, and 2 - 1 - 3 gives -2, which is raised to no decimals.
        const int decimals = digits - 1 - exponent;
        snprintf(text, sizeof text, "%.*f", decimals > 0 ? decimals : 0, value);
        return text;
    }
    snprintf(text, sizeof text, "%.*g", digits, value);
    // "1e-07" is "1e-7" in the engine's form.
    std::string out(text);
    const size_t e = out.find('e');
    if (e != std::string::npos) {
        // The exponent's digits begin after the letter and its sign. The loop stops at the last
        // digit, so an exponent is never emptied.
        const size_t digit = e + 2;
        while (digit + 1 < out.size() && out[digit] == '0') out.erase(digit, 1);
    }
    return out;
}

// The property names of an element in the engine's order; false when it has none.
bool Names(qxJSContext* cx, qxJSObject element, std::vector<std::string>& out) {
    qxJSIdArray* ids = nullptr;
    if (!element || !cx->Enumerate(element, &ids) || !ids) return false;
    // The names are copied before the id array is destroyed, so callers can walk them while
    // property reads run script code.
    for (int i = 0; i < ids->GetLength(); ++i) out.push_back(*ids->GetId(i));
    qxJSContext::DestroyIdArray(&ids);
    return !out.empty();
}

}  // namespace

// One mode-1 context per conversion, reused for every delta element.
struct CountersArray::Delta {
    std::unique_ptr<qxJSContext> cx;
    std::unique_ptr<ResolveParams> params;
    std::unique_ptr<ResolveMgr> resolver;
    // Set when the context is built and kept for the whole conversion: after a failed start the
    // script files are not tried again for each further element.
    int ready = 0;
    // Undone in the reverse of the building order, because the resolver was made from the params
    // and the params from the context.
    ~Delta() {
        resolver.reset();
        params.reset();
        cx.reset();
    }
};

CountersArray::CountersArray(qxJSContext* cx, const qxJSValue& array) : m_cx(cx), m_array(array) {
    // -1 marks a missing context or array object, which the conversions report as an error. An
    // array with no elements has length 0 and converts to [].
    m_length = cx && array.GetObject() ? cx->GetArrayLength(array.GetObject()) : -1;
}

CountersArray::~CountersArray() = default;

// One table serves both directions: full names to short keys, or short keys and script names to
// long ones. The first row that matches without regard to case decides, even when it has no key
// for the wanted direction: Value stays Value with long names and becomes V without. The result
// may be the argument itself, so it lives no longer than that.
const char* CountersArray::RenameKey(const char* name, int longNames, int chart) {
    static const struct {
        const char* name;
        const char* shortKey;
        const char* longKey;
    } kKeys[] = {
        {"GID", "G", nullptr},          {"CID", "C", nullptr},       {"SeriesValues", "SV", nullptr},
        {"Timestamp", "TS", nullptr},   {"Uptime", "U", nullptr},    {"Value", "V", nullptr},
        {"Barchart", "B", nullptr},     {"Warning", "Wa", nullptr},  {"Critical", "Cr", nullptr},
        {"Catalog", "Ca", nullptr},     {"Group", nullptr, "GroupName"}, {"Name", nullptr, "CounterName"},
        {"SV", nullptr, "SeriesValues"}, {"B", nullptr, "Barchart"}, {"V", nullptr, "Value"},
        {"U", nullptr, "Uptime"},       {"TS", nullptr, "Timestamp"}, {"SeriesCaption", nullptr, "SeriesNames"},
        {"Ca", nullptr, "Catalog"},
    };
    for (const auto& key : kKeys) {
        if (!Is(name, key.name)) continue;
        // A chart's Name becomes ChartName, where the table alone would give CounterName.
        if (longNames && chart && key.longKey && Is(name, "Name")) return "ChartName";
        const char* renamed = longNames ? key.longKey : key.shortKey;
        return renamed ? renamed : name;
    }
    return name;
}

namespace {

// The alert record's property names, in the order of AlertField's fields.
constexpr const char* kAlertNames[] = {"AlertCondition", "Catalog", "CID", "Critical", "GID",
                                   "Group", "MailAlert", "MailTo", "Name", "NotifyStableOverride",
                                   "RetryOverride", "SendStatusInfo", "Uptime", "Value", "Warning",
                                   "WarmUpRequired", "NotifyTillStableOverride", "ReminderIntervalOverride",
                                   "MailToCritical", "MailToWarning"};
constexpr int kAlertNameCount = static_cast<int>(sizeof kAlertNames / sizeof kAlertNames[0]);

constexpr bool SameText(const char* a, const char* b) { return *a == *b && (!*a || SameText(a + 1, b + 1)); }
// Recursion in a single return keeps this usable at compile time. The indexes below therefore
// follow the table when names are moved, and a name that is not in it gives -1.
constexpr int NameIndex(const char* name, int i = 0) {
    return i == kAlertNameCount ? -1 : SameText(kAlertNames[i], name) ? i : NameIndex(name, i + 1);
}
constexpr int kUptimeName = NameIndex("Uptime");
constexpr int kGidName = NameIndex("GID");
constexpr int kCidName = NameIndex("CID");
static_assert(kUptimeName >= 0, "the record has an Uptime");

// The record's field of name index i; null for SendStatusInfo (a flag).
qxString* AlertField(CounterAlertInfo& record, int i) {
    // Must be changed together with kAlertNames, since position is the only link between them. The
    // null at index 11 stands at the place of SendStatusInfo.
    qxString* fields[] = {&record.AlertCondition, &record.Catalog, &record.CID, &record.Critical, &record.GID,
                          &record.Group, &record.MailAlert, &record.MailTo, &record.Name,
                          &record.NotifyStableOverride, &record.RetryOverride, nullptr, &record.Uptime,
                          &record.Value, &record.Warning, &record.WarmUpRequired, &record.NotifyTillStableOverride,
                          &record.ReminderIntervalOverride, &record.MailToCritical, &record.MailToWarning};
    return i >= 0 && i < kAlertNameCount ? fields[i] : nullptr;
}

void SetAlertField(CounterAlertInfo& record, int i, const qxString& value) {
    // A null field at an index within the table can only be SendStatusInfo. Yes in any case sets
    // that flag, any other text clears it, and an index outside the table changes nothing.
    if (qxString* field = AlertField(record, i))
        field->SetAs(value);
    else if (i >= 0 && i < kAlertNameCount)
        record.SendStatusInfo = Is(value.GetText(), "Yes");
}

}  // namespace

bool CountersArray::GetElementIds(int n, int& gid, int& cid) {
    // Positions here and in GetCounterAlertInfo count from 1, unlike the index of the JSON
    // methods: n = 1 reads element 0. With no array the length -1 is below every accepted n, so
    // m_cx is not touched.
    if (m_length < n || n < 1) return false;
    qxJSObject element = m_cx->LookupElement(m_array.GetObject(), n - 1).GetObject();
    if (!element) return false;
    int ids[2];
    const char* names[2] = {"GID", "CID"};
    for (int i = 0; i < 2; ++i) {
        // A plain object's own data property: read without calling anything.
        if (m_cx->GetPropertyType(element, names[i]) != qxJSTYPE_NUMBER) return false;
        ids[i] = static_cast<int>(m_cx->LookupProperty(element, names[i]).GetNumber());
    }
    // Handed over only after both ids were read as numbers, so a failure leaves the caller's
    // values as they were.
    gid = ids[0];
    cid = ids[1];
    return true;
}

bool CountersArray::GetCounterAlertInfo(int n, CounterAlertInfo& record, qxEvent* stop, int withUptime,
                                        const std::function<void(int, int)>& identified) {
    m_text.Clear();
    if (IsSet(stop)) return false;
    if (m_length == -1) {
        m_error.SetAs("Empty Array!");
        return false;
    }
    if (n < 1 || m_length < n) {
        m_error.SetAs("Index out of range!!");
        return false;
    }
    // One walk of the element's own names in one request; only the record's are read (a
    // function among them called, its text stored back), every other property is left alone.
    qxJSObject element = m_cx->LookupElement(m_array.GetObject(), n - 1).GetObject();
    if (!element) return false;
    qxString value;
    bool told = false;
    bool read[kAlertNameCount] = {};
    m_outOfTime = false;
    std::function<bool(const std::string&)> gate;
    // 0 asks for an element whose Uptime text is empty, 1 for one whose text is not. Any other
    // value leaves the gate unset, so Uptime does not decide.
    if (withUptime == 0 || withUptime == 1)
        gate = [&](const std::string& uptime) { return uptime.empty() == (withUptime == 0); };
    if (!m_cx->GetOwnPropertiesAsText(
            element, kAlertNames, kAlertNameCount,
            [&](int i, const std::string& text) {
                read[i] = true;
                value.SetAs(text.data(), static_cast<int>(text.size()));
                SetAlertField(record, i, value);
                // Told once, as soon as both ids are in the record, in whichever order they come.
                // The record has to arrive with both empty, since text left from an earlier
                // element would count as read.
                if (identified && (i == kGidName || i == kCidName) && record.GID.GetLength() && record.CID.GetLength() &&
                    !told) {
                    told = true;
                    identified(atoi(record.GID.GetText()), atoi(record.CID.GetText()));
                }
            },
            kUptimeName, gate)) {
        // Only a time-out gets the second reading below. Any other failure, or a call made with no
        // deadline scope around it, returns with just the fields stored so far.
        const qxJSDeadlineScope* share = qxJSDeadlineScope::Current();
        if (!share || !share->TimedOut()) return false;
        // Out of its time: the rest of the element as it stands, nothing of it called.
        m_outOfTime = true;
        for (int i = 0; i < kAlertNameCount; ++i) {
            // Texts obtained before the time ran out are kept; only the names still missing are
            // read again.
            if (read[i]) continue;
            value.Clear();
            if (PlainText(element, kAlertNames[i], value) && value.GetLength()) SetAlertField(record, i, value);
        }
        // Written last, so it replaces even a Value that was read in time. The answer is still
        // false, and m_outOfTime is what tells this filled record from a plain failure.
        record.Value.SetAs(CounterMgr::kOutOfTimeValue);
        return false;
    }
    // A stop that comes during the walk makes the answer false even though the record may be
    // complete.
    return !IsSet(stop);
}

// Gives a property's text without converting it through script code. A missing property leaves out
// untouched and still answers true. Functions are not looked up, and an object other than null is
// not turned into text; both get the out-of-time text instead, as does Value whatever its type.
bool CountersArray::PlainText(qxJSObject element, const char* name, qxString& out) {
    const int type = m_cx->GetPropertyType(element, name);
    if (type == qxJSTYPE_VOID) return true;
    if (strcmp(name, "Value") == 0) {
        out.SetAs(CounterMgr::kOutOfTimeValue);
        return true;
    }
    qxJSValue value;
    if (type == qxJSTYPE_STRING || type == qxJSTYPE_NUMBER || type == qxJSTYPE_BOOLEAN || type == qxJSTYPE_OBJECT)
        value = m_cx->LookupProperty(element, name);
    // The type again from the value read: a getter may answer otherwise each time.
    if (value.GetType() == qxJSTYPE_STRING)
        out.SetAs(value.GetStringBytes(), value.GetStringLength());
    else if (value.GetType() == qxJSTYPE_NUMBER)
        out.SetAs(NumberText(value.GetNumber()).c_str());
    else if (value.GetType() == qxJSTYPE_BOOLEAN)
        out.SetAs(value.GetBoolean() ? "true" : "false");
    else if (value.IsNull())
        out.SetAs("null");
    else
        out.SetAs(CounterMgr::kOutOfTimeValue);
    return true;
}

// The one switch between the two ways of reading: m_noCalls is set only while ConvertToJSONText
// writes an element a second time.
bool CountersArray::ReadProperty(qxJSObject element, const char* name, qxString& text) {
    if (m_noCalls) return PlainText(element, name, text);
    return m_cx->GetPropertyAsText(element, name, text) != 0;
}

// Reads through PlainText because it is called when the element's time is already used up; a group
// or name computed by a function shows as the out-of-time text.
std::string CountersArray::ElementName(qxJSObject element) {
    qxString group, name;
    PlainText(element, "Group", group);
    PlainText(element, "Name", name);
    return std::string(group.GetText()) + " -- " + name.GetText();
}

bool CountersArray::AppendDelimited(qxJSObject element, int index, qxString& piece, const char* separator,
                                    const char* lineEnd) {
    std::vector<std::string> names;
    if (!Names(m_cx, element, names)) return false;
    // The header comes from element 0 alone and is written even when that element gives no row of
    // its own, for example because it is a separator.
    if (index == 0) {
        int first = 1;
        for (const std::string& name : names) {
            if (!IsOneOf(name.c_str(), {"Group", "Name", "Value", "AlertCondition"}, 0)) continue;
            if (!first) piece.Add(separator);
            first = 0;
            piece.Add(Is(name.c_str(), "AlertCondition") ? "\"Status\"" : name.c_str());
        }
        piece.Add(lineEnd);
    }
    qxString group, name, value, condition, uptime, format, questions, text;
    struct {
        const char* key;
        qxString* out;
    } cells[] = {{"Group", &group},   {"Name", &name},     {"Value", &value},        {"AlertCondition", &condition},
                 {"Uptime", &uptime}, {"Format", &format}, {"Questions", &questions}};
    // All cells are gathered before a row is formatted, so Uptime and Questions may stand after
    // Value in the element. A property outside the table is not read at all.
    for (const std::string& property : names) {
        for (auto& cell : cells) {
            if (!Is(property.c_str(), cell.key)) continue;
            text.Clear();
            if (!ReadProperty(element, property.c_str(), text)) return false;
            cell.out->SetAs(text);
        }
    }
    // These elements give no row but answer true, so the conversion goes on with the next one.
    if (!name.GetLength() || Is(name.GetText(), kSeparator) || Is(value.GetText(), "MGD")) return true;
    qxString shown;
    if (Is(format.GetText(), "NumCounterWithSeconds"))
        FormatBytesWithRate(value.GetText(), uptime.GetText(), shown);
    else if (Is(format.GetText(), "Statements"))
        FormatBytesWithRateAndPercent(value.GetText(), uptime.GetText(), questions.GetText(), shown);
    else if (Is(format.GetText(), "NumCounter"))
        FormatBytes(value.GetText(), shown);
    else
        shown.SetAs(value);
    qxCsvWriter row(piece, separator, lineEnd);
    row.Field(group);
    row.Field(name);
    row.Field(shown);
    row.Field(condition);
    // The report's merge finds the uptime by its label and drops this fifth cell.
    if (uptime.GetLength()) row.Field(("Uptime:\"" + std::string(uptime.GetText())).c_str());
    row.EndRecord();
    return true;
}

// Writes the properties of one element without the braces, which the callers add. False fails the
// element; true with an empty piece means that it has nothing to show. Passing a server switches
// on the alert status and the delta evaluation, unless timestampsOnly is set.
bool CountersArray::AppendElementJSON(int index, qxString& piece, int format, const char* separator,
                                      const char* lineEnd, int timestampsOnly, const ConnectionDetails* server,
                                      int mode, int keepList, qxEvent* stop, qxSQLite* events, int series,
                                      qxString* seriesOut, int longNames) {
    piece.Clear();
    qxJSValue value = m_cx->LookupElement(m_array.GetObject(), index);
    qxJSObject element = value.GetObject();
    if (value.IsVoid() || !element || IsSet(stop)) return false;
    if (format != kJson) return AppendDelimited(element, index, piece, separator, lineEnd);
    std::vector<std::string> names;
    if (!Names(m_cx, element, names)) return false;
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString text, escaped, seriesText, gid, cid, condition;
    int delta = 0, alerting = 0, hasCondition = 0, written = 0;
    // A delta counter in the current walk: its value and condition are those of the last interval
    // (a mode-1 evaluation), not the average since the server started that its leaves give here.
    qxString deltaValue, deltaCondition;
    int haveDelta = 0;
    // The presence of Uptime marks a delta counter. Under m_noCalls this is left out, as it would
    // read the ids through calls and run more scripts for an element that has already used up its
    // time.
    if (server && !timestampsOnly && mode == 0 && !m_noCalls &&
        std::find(names.begin(), names.end(), std::string("Uptime")) != names.end()) {
        qxString g, c;
        if (m_cx->GetPropertyAsText(element, "GID", g) && m_cx->GetPropertyAsText(element, "CID", c) &&
            g.GetLength() && c.GetLength())
            haveDelta = EvaluateDeltaAlertCondition(*server, atoi(g.GetText()), atoi(c.GetText()), stop,
                                                    deltaCondition, &deltaValue);
    }
    for (const std::string& property : names) {
        if (IsSet(stop)) return false;
        const char* name = property.c_str();
        if (keepList && IsOneOf(name, {"SeriesCaption", "Format", "Questions", "Barchart"}, 0)) continue;
        // With keepList a property stays if the manager knows it as a script property or it is in
        // the fixed lists; Group and Name are added for long names only. Without a manager just
        // the fixed lists decide. The fixed names must match in case here, while the line above
        // drops names in any case.
        if (keepList && !(mgr && mgr->IsScriptProperty(name)) &&
            !IsOneOf(name, {"GID", "CID", "Catalog", "Barchart", "AlertStatus", "Format", "Chart"}, 1) &&
            !(longNames && IsOneOf(name, {"Group", "Name"}, 1)))
            continue;
        if (timestampsOnly &&
            !IsOneOf(name, {"Timestamp", "Value", "Uptime", "Format", "Barchart", "RowId", "Name", "Group", "Chart"}, 1))
            continue;
        text.Clear();
        if (!ReadProperty(element, name, text)) return false;
        // Replaced before the escaping, so the interval value takes the same path into the text as
        // the one it displaces.
        if (haveDelta && strcmp(name, "Value") == 0) text.SetAs(deltaValue);
        escaped.SetAs(text);
        escaped.EscapeJSON();
        // With long names a separator is dropped whole: what earlier properties wrote is cleared
        // too, and the caller sees an empty piece. With short names it stays in the output.
        if (longNames && strcmp(name, "Name") == 0 && Is(text.GetText(), kSeparator)) {
            piece.Clear();
            if (seriesOut) seriesOut->Clear();
            return true;
        }
        // Noted before the long-name filter removes the ids from the text. The timestampsOnly
        // filter comes earlier, so in that mode both members keep their former values.
        if (strcmp(name, "CID") == 0) m_lastCID = atoi(escaped.GetText());
        if (strcmp(name, "GID") == 0) m_lastGID = atoi(escaped.GetText());
        if (server && !timestampsOnly) {
            if (strcmp(name, "GID") == 0) gid.SetAs(text);
            if (strcmp(name, "CID") == 0) cid.SetAs(text);
            if (strcmp(name, "Uptime") == 0) delta = 1;
            if (strcmp(name, "AlertCondition") == 0) {
                hasCondition = 1;
                condition.SetAs(text);
                alerting = Is(text.GetText(), "Critical") || Is(text.GetText(), "Warning");
            }
        }
        // Held back from the loop and written after it next to the status, because a delta
        // counter's condition may still be replaced. Without a server, or with timestampsOnly, it
        // does not appear.
        if (strcmp(name, "AlertCondition") == 0) continue;
        if (longNames &&
            IsOneOf(name, {"GID", "CID", "AdviceText", "DocText", "CSeq", "GSeq", "MailAlert", "Formula"}, 0))
            continue;
        const char* key = RenameKey(name, longNames, 0);
        // Without calls an object's text is never an array's.
        int isArray = !m_noCalls && m_cx->GetPropertyType(element, name) == qxJSTYPE_OBJECT;
        if (written++) piece.Add(", ");
        // Only object values go in unquoted and unescaped. All others are quoted, numbers too: a
        // Value of 5 becomes "V":"5" with short names.
        piece.AddSprintf(isArray ? "\"%s\":%s" : "\"%s\":\"%s\"", key, isArray ? text.GetText() : escaped.GetText());
        if (series) {
            // The series values go in as they are only when they are an array; any other value
            // (a text a counter gave, an empty one) as a JSON string.
            const char* shape = strcmp(key, "C") == 0 ? "{\"C\":\"%s\"" : strcmp(key, "U") == 0 ? "\"U\":\"%s\""
                              : strcmp(key, "SV") == 0 ? (isArray ? "\"SV\":%s" : "\"SV\":\"%s\"")
                                                       : nullptr;
            // Only the C form opens a brace and nothing here closes it, so CID has to come before
            // the others and the caller must end the object. CID 7, Uptime 120 and an array give
            // {"C":"7","U":"120","SV":[1,2]. The shapes compare short keys, so long names add
            // nothing.
            if (shape) {
                if (seriesText.GetLength()) seriesText.Add(",");
                seriesText.AddSprintf(shape, isArray ? text.GetText() : escaped.GetText());
            }
        }
    }
    if (server && !timestampsOnly && hasCondition) {
        if (delta && mode == 0 && gid.GetLength() && cid.GetLength()) {
            // If the interval evaluation failed, the condition read from the element stands.
            if (haveDelta) condition.SetAs(deltaCondition);
            alerting = Is(condition.GetText(), "Critical") || Is(condition.GetText(), "Warning");
        }
        // Stays 1 when the counter is not alerting, when an id is missing or when no event
        // database was opened; the database is asked only for Critical and Warning.
        int status = 1;
        if (alerting && gid.GetLength() && cid.GetLength() && events)
            status = EventDBMgr::GetCounterAlertState(*events, gid.GetText(), cid.GetText());
        condition.EscapeJSON();
        piece.AddSprintf(longNames ? ", \"AlertStatus\":\"%d\", \"AlertCondition\":\"%s\""
                                   : ", \"AS\":\"%d\", \"AC\":\"%s\"",
                         status, condition.GetText());
    }
    if (series && seriesOut) seriesOut->SetAs(seriesText);
    return true;
}

// Evaluates one counter in mode 1 and takes its condition, and its value if asked for. The first
// call builds a separate context on the same runtime, so the results pushed here do not land in
// the context being converted; later calls reuse it.
bool CountersArray::EvaluateDeltaAlertCondition(const ConnectionDetails& server, int gid, int cid, qxEvent* stop,
                                                qxString& out, qxString* value) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr || IsSet(stop)) return false;
    if (!m_delta) {
        m_delta.reset(new Delta);
        m_delta->cx.reset(new qxJSContext(m_cx->GetRuntime(), nullptr, nullptr));
        m_delta->params.reset(new ResolveParams(m_delta->cx.get(), server, 1));
        m_delta->params->stop = stop;
        m_delta->resolver.reset(new ResolveMgr(*m_delta->params));
        m_delta->ready = m_delta->cx->IsValid() && mgr->EvaluateScriptFiles(m_delta->cx.get(), nullptr, stop);
    }
    if (!m_delta->ready || IsSet(stop)) return false;
    qxJSContext* cx = m_delta->cx.get();
    qxJSObject all = cx->LookupProperty(cx->GetGlobalObject(), "_ALL_COUNTERS").GetObject();
    int before = cx->GetArrayLength(all);
    if (!mgr->EvaluateCounterJS(cx, gid, cid)) return false;
    // The array is looked up again after the evaluation, and its growth shows that the counter
    // pushed a result. A length going from 3 to 4 means that element 3 is read; with no growth the
    // last element would belong to an earlier counter, so the call fails.
    all = cx->LookupProperty(cx->GetGlobalObject(), "_ALL_COUNTERS").GetObject();
    int after = cx->GetArrayLength(all);
    if (after <= before || before < 0) return false;
    qxString condition, text;
    qxJSObject pushed = cx->LookupElement(all, after - 1).GetObject();
    if (!pushed || !cx->GetPropertyAsText(pushed, "AlertCondition", condition)) return false;
    if (value && !cx->GetPropertyAsText(pushed, "Value", text)) return false;
    // Both texts are handed over together at the end, so a failed call leaves the caller's strings
    // unchanged.
    out.SetAs(condition);
    if (value) value->SetAs(text);
    return true;
}

bool CountersArray::ConvertToJSONText(int keepList, int captureInterval, int64_t startTime, int format,
                                      const char* separator, const char* lineEnd, qxString* textOut,
                                      const ConnectionDetails* server, int mode, qxEvent* stop, int longNames,
                                      int commaFlag1, int commaFlag2) {
    m_text.Clear();
    // The delta context belongs to one conversion and is dropped at its end. After an early return
    // it stays until the next conversion or the destructor drops it.
    m_delta.reset();
    if (m_length == -1) {
        m_error.SetAs("Empty Array!");
        return false;
    }
    if (format == kJson) m_text.Add("[");
    std::unique_ptr<qxSQLite> events;
    if (server) {
        qxString path;
        path.Sprintf("%s/%s", server->directoryPath.GetText(), "events.data");
        events.reset(new qxSQLite());
        // A database that cannot be opened fails the whole conversion. As on later failures,
        // m_text may then hold a partial array, so callers have to go by the answer and not by the
        // text.
        if (!events->Open(path.GetText(), 1, 300000)) {
            qxLogError("countersarray", __LINE__, -1, server->name.GetText(),
                       "ConvertToJSONText: Unable to open SQLite DB - %s", events->GetErrorText());
            return false;
        }
    }
    qxString piece;
    int written = 0;
    // Each element in its share of one time-out of the heap: one that runs past it fails alone.
    qxJSTimeBudget budget(m_cx->GetRuntime() ? m_cx->GetRuntime()->GetTimeoutMs() : 0);
    for (int i = 0; i < m_length; ++i) {
        if (IsSet(stop)) return false;
        qxJSDeadlineScope share(budget.Share());
        auto append = [&]() {
            return AppendElementJSON(i, piece, format, separator ? separator : ",", lineEnd ? lineEnd : "\n", 0,
                                     server, mode, keepList, stop, events.get(), 0, nullptr, longNames);
        };
        bool appended = append();
        // A time-out gets a second try, a stop does not. The second try starts clean because
        // AppendElementJSON clears piece first; if it fails as well, the whole conversion fails.
        if (!appended && share.TimedOut() && !IsSet(stop)) {
            // Written again from what it holds as it stands, nothing of it called.
            m_noCalls = true;
            appended = append();
            const std::string name = ElementName(m_cx->LookupElement(m_array.GetObject(), i).GetObject());
            m_noCalls = false;
            CounterMgr::LogCounterOutOfTime(server ? server->name.GetText() : nullptr, name.c_str());
        }
        if (!appended) {
            m_error.SetAs(kFailed);
            return false;
        }
        // An element with nothing to show gets neither braces nor a comma and does not count as
        // written.
        if (!piece.GetLength()) continue;
        if (format != kJson) {
            // Delimited rows go to textOut alone; m_text stays empty in these formats.
            if (textOut) textOut->Add(piece);
            continue;
        }
        // The objects follow each other without a comma only when both flags are set; one flag
        // alone changes nothing.
        if (written++ && !(commaFlag1 && commaFlag2)) m_text.Add(", ");
        m_text.Add("{");
        m_text.Add(piece);
        if (captureInterval) m_text.AddSprintf(", \"CaptureInterval\":\"%d\"", captureInterval);
        // Tied to index 0 and not to the first object written: if element 0 is skipped, the start
        // time does not appear.
        if (startTime && i == 0 && !longNames) m_text.AddSprintf(", \"AST\":\"%" PRId64 "\"", startTime);
        m_text.Add("}");
    }
    if (format == kJson) m_text.Add("]");
    m_delta.reset();
    return true;
}

// The short form: every property under its short key, default separators and no capture interval.
// The record serves as the server, so the alert status is included.
int CountersArray::ConvertToJSONText(int64_t serverStartTime, const ConnectionDetails& record, int mode,
                                     qxEvent* stop) {
    return ConvertToJSONText(0, 0, serverStartTime, kJson, nullptr, nullptr, nullptr, &record, mode, stop, 0, 0, 0)
               ? 1
               : 0;
}

// Writes one element, counted from 0, as a complete object. It passes no server, so the alert
// condition is left out, and it sets no time share of its own.
bool CountersArray::AppendCounterJSON(int index, int64_t sampleTime, int timestampsOnly, int keepList, int noTime,
                                      int series, qxString* seriesOut, int longNames) {
    m_text.Clear();
    if (m_length == -1) {
        m_error.SetAs("Empty Array!");
        return false;
    }
    if (index < 0 || index >= m_length) {
        m_error.SetAs("Index out of range!!");
        return false;
    }
    qxString piece;
    if (!AppendElementJSON(index, piece, kJson, nullptr, nullptr, timestampsOnly, nullptr, 0, keepList, nullptr,
                           nullptr, series, seriesOut, longNames)) {
        m_error.SetAs(kFailed);
        return false;
    }
    m_text.Add("{");
    m_text.Add(piece);
    if (sampleTime && !noTime) {
        // An element whose properties were all filtered out still gives a valid object: a sample
        // time of 5 yields {"TS":"5"}.
        if (piece.GetLength()) m_text.Add(", ");
        m_text.AddSprintf(longNames ? "\"Timestamp\":\"%" PRId64 "\"" : "\"TS\":\"%" PRId64 "\"", sampleTime);
    }
    m_text.Add("}");
    return true;
}

// Unlike AppendCounterJSON it leaves m_text without braces, so the caller has to add them. On
// failure m_text stays empty, because the piece is copied only at the end.
bool CountersArray::AppendChartJSON(int index, qxEvent* stop, int longNames) {
    m_text.Clear();
    if (IsSet(stop)) return false;
    if (m_length == -1) {
        m_error.SetAs("Empty Array!");
        return false;
    }
    if (index < 0 || index >= m_length) {
        m_error.SetAs("Index out of range!!");
        return false;
    }
    qxJSObject element = m_cx->LookupElement(m_array.GetObject(), index).GetObject();
    std::vector<std::string> names;
    qxString text, escaped, piece;
    bool ok = Names(m_cx, element, names);
    int written = 0;
    for (size_t i = 0; ok && i < names.size(); ++i) {
        const char* name = names[i].c_str();
        if (!longNames && !IsOneOf(name, {"SeriesValues", "Uptime", "GID", "CID"}, 0)) continue;
        text.Clear();
        if (IsSet(stop) || !m_cx->GetPropertyAsText(element, name, text)) {
            ok = false;
            break;
        }
        // The ids are not written to the text; they are kept in m_lastCID and m_lastGID for both
        // key forms.
        if (Is(name, "CID") || Is(name, "GID")) {
            (Is(name, "CID") ? m_lastCID : m_lastGID) = atoi(text.GetText());
            continue;
        }
        const char* key = RenameKey(name, longNames, 1);
        // The long form filters by the renamed key, so Name passes as ChartName and SeriesCaption
        // as SeriesNames, while the short form filtered by the script name above.
        if (longNames && !IsOneOf(key, {"ChartName", "SeriesNames", "SeriesValues", "Timestamp", "Uptime"}, 1))
            continue;
        int isArray = m_cx->GetPropertyType(element, name) == qxJSTYPE_OBJECT;
        escaped.SetAs(text);
        escaped.EscapeJSON();
        if (written++) piece.Add(", ");
        piece.AddSprintf(isArray ? "\"%s\":%s" : "\"%s\":\"%s\"", key, isArray ? text.GetText() : escaped.GetText());
    }
    if (!ok) {
        m_error.SetAs(kFailed);
        return false;
    }
    m_text.Add(piece);
    return true;
}

// Reads every property for its effect alone: functions among them run and their text is thrown
// away. The first one that fails ends the walk with false.
bool CountersArray::EvaluateElement(int index) {
    if (index < 0 || index >= m_length) return false;
    qxJSObject element = m_cx->LookupElement(m_array.GetObject(), index).GetObject();
    std::vector<std::string> names;
    if (!Names(m_cx, element, names)) return false;
    qxString text;
    for (const std::string& name : names)
        if (!m_cx->GetPropertyAsText(element, name.c_str(), text)) return false;
    return true;
}

bool MergeCounterJsonByName(qxString* target, const char* source) {
    if (!target || !source) return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value into, from;
    std::string errors;
    const char* t = target->GetText();
    // Anything that does not parse, or is not an array, ends the call before target is changed.
    if (!reader->parse(t, t + strlen(t), &into, &errors) ||
        !reader->parse(source, source + strlen(source), &from, &errors) || !into.isArray() || !from.isArray())
        return false;
    for (const Json::Value& s : from) {
        for (Json::Value& e : into) {
            // Both names must match, and a member missing on either side compares as null. The
            // first match is replaced whole; a source object without a match is dropped, so target
            // keeps its length and order: A, B merged with a new B and C gives A and the new B.
            if (e.isObject() && s.isObject() && e["GroupName"] == s["GroupName"] &&
                e["CounterName"] == s["CounterName"]) {
                e = s;
                break;
            }
        }
    }
    Json::StreamWriterBuilder writer;
    // The whole array is written anew, so the layout of the text may change even where nothing
    // matched.
    target->SetAs(Json::writeString(writer, into).c_str());
    return true;
}
