// CountersArray: one result array of a counter evaluation (_ALL_COUNTERS and the dashboard and
// real-time arrays) read back from its script context: elements into alert records, the whole
// array or one element as JSON (short or long key names), chart pieces and the delimited rows
// of the monitors report. Built on the stack after the evaluation and destroyed before the
// context; it belongs to the evaluating thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/qxjscontext.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxEvent;
class qxSQLite;

// One evaluated counter, as the notifier and the events store keep it.
struct CounterAlertInfo {
    qxString GID;
    qxString CID;
    qxString samplingTimeframe;
    int alertType = 0;
    qxString Group;
    qxString Name;
    qxString threshold;
    qxString Value;
    qxString advice;
    qxString MailAlert;
    qxString RetryOverride;
    qxString NotifyStableOverride;
    int SendStatusInfo = 0;
    int alerting = 0;
    qxString Catalog;
    qxString MailTo;
    qxString MailToCritical;
    qxString MailToWarning;
    qxString AlertCondition;
    qxString Critical;
    qxString Warning;
    qxString Uptime;
    qxString WarmUpRequired;
    qxString NotifyTillStableOverride;
    qxString ReminderIntervalOverride;
};

class CountersArray {
public:
    // Output formats: kJson, anything else delimited text.
    static constexpr int kJson = 3;

    CountersArray(qxJSContext* cx, const qxJSValue& array);
    ~CountersArray();
    CountersArray(const CountersArray&) = delete;
    CountersArray& operator=(const CountersArray&) = delete;

    // The array's length; -1 when the value is no array.
    int GetLength() const { return m_length; }
    // The text of the last operation ("" when none) and its error text.
    const qxString& GetText() const { return m_text; }
    const qxString& GetError() const { return m_error; }
    int GetLastCID() const { return m_lastCID; }
    int GetLastGID() const { return m_lastGID; }

    // Element n (counted from 1) into record: the properties it carries among the alert
    // record's names (compared exactly), in the element's own order, a function among them
    // called on the element and its text stored back; the other fields keep what they held.
    // Properties outside the record are not read. withUptime 1 (0) is a round's filter: the
    // element's Uptime is read first, and when it is empty (not empty) only record.Uptime is set
    // and nothing else of the element is read or called.
    // identified (may be empty) is called once the element's GID and CID were both read, with
    // their numbers, before any later property of the element is read.
    // Run in a qxJSDeadlineScope (the element's share of a round's time), an element that runs
    // past it gives false and RanOutOfTime 1: the record then holds what was read, the other
    // properties of the element as they are when they hold plain values (a string, a number, a
    // boolean), "(n/a)" for the others, and the Value "(n/a)"; nothing more of it is called.
    bool GetCounterAlertInfo(int n, CounterAlertInfo& record, qxEvent* stop, int withUptime = -1,
                             const std::function<void(int gid, int cid)>& identified = nullptr);
    // 1 when the last GetCounterAlertInfo ran past its share of the time.
    int RanOutOfTime() const { return m_outOfTime ? 1 : 0; }
    // The GID and CID of element n (counted from 1) as numbers, read without calling anything;
    // false when either is missing.
    bool GetElementIds(int n, int& gid, int& cid);

    // The whole array: format kJson gives "[{...}, ...]" in the text, any other format appends
    // delimited rows (cells separated by separator, rows ended by lineEnd) to textOut. The
    // elements share the heap's time-out (qxJSTimeBudget): an element that runs past its share
    // (its delta evaluation included) is logged with its name and written with its plain values
    // as they are, "(n/a)" for every other value and for its Value. With a
    // server every alerting element carries its alert status and condition (delta counters in
    // mode 0 with the condition of a mode-1 evaluation). captureInterval and startTime (0: none)
    // are added to the elements; the comma flags both set write no ", " between elements.
    bool ConvertToJSONText(int keepList, int captureInterval, int64_t startTime, int format, const char* separator,
                           const char* lineEnd, qxString* textOut, const ConnectionDetails* server, int mode,
                           qxEvent* stop, int longNames, int commaFlag1, int commaFlag2);
    // The page and cache form: JSON, short names, the server's start time on the first element.
    int ConvertToJSONText(int64_t serverStartTime, const ConnectionDetails& record, int mode, qxEvent* stop);

    // One element (0-based) as an object with its sample time (0: none) as "TS"/"Timestamp".
    bool AppendCounterJSON(int index, int64_t sampleTime, int timestampsOnly, int keepList, int noTime, int series,
                           qxString* seriesOut, int longNames);
    // One element's chart piece (without braces) appended to the text; sets the last CID/GID.
    bool AppendChartJSON(int index, qxEvent* stop, int longNames);
    // Reads every property of element index (calling function properties).
    bool EvaluateElement(int index);

    // The key of a property in the short (longNames 0) or long form; chart 1 names "Name"
    // "ChartName" in the long form.
    static const char* RenameKey(const char* name, int longNames, int chart);

private:
    struct Delta;
    bool AppendElementJSON(int index, qxString& piece, int format, const char* separator, const char* lineEnd,
                           int timestampsOnly, const ConnectionDetails* server, int mode, int keepList,
                           qxEvent* stop, qxSQLite* events, int series, qxString* seriesOut, int longNames);
    bool AppendDelimited(qxJSObject element, int index, qxString& piece, const char* separator, const char* lineEnd);
    // The property as text: GetPropertyAsText, or with m_noCalls the plain value as it is (see
    // PlainText). false when it could not be read.
    bool ReadProperty(qxJSObject element, const char* name, qxString& text);
    // A property's text without calling anything: a string, number or boolean as it is, null as
    // "null", "(n/a)" for anything else and for the Value; out unchanged (true) when it is
    // missing.
    bool PlainText(qxJSObject element, const char* name, qxString& out);
    // "Group -- Name" of an element, read as PlainText does.
    std::string ElementName(qxJSObject element);
    // The AlertCondition and Value of the counter evaluated in mode 1; false (both untouched) when
    // they cannot be had.
    bool EvaluateDeltaAlertCondition(const ConnectionDetails& server, int gid, int cid, qxEvent* stop,
                                     qxString& out, qxString* value = nullptr);

    qxJSContext* m_cx;
    qxJSValue m_array;
    int m_length = -1;
    qxString m_text;
    qxString m_error;
    int m_lastCID = 0;
    int m_lastGID = 0;
    // Set while an element that ran out of its time is written again from its plain values.
    bool m_noCalls = false;
    bool m_outOfTime = false;
    std::unique_ptr<Delta> m_delta;
};

// Replaces each element of the target array by the source element of equal "GroupName" and
// "CounterName"; source elements without a match are dropped, the target keeps its order.
bool MergeCounterJsonByName(qxString* target, const char* source);
