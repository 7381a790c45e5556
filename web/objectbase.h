// ObjectBase: the base of every web object. A web object lives on the connection thread's
// stack for one request: its route-table factory builds it over the parsed request, gives it
// the caller's session key, runs the action named by "_action" and ends with SendResponse,
// which writes the whole reply. Actions only fill the fields below; the status line, the fixed
// headers and the JSON envelope are written here and nowhere else.
//
// The envelope:
//   {"STATUS": "<status>", "RESPONSE": <response>, "ExtendedResponse": [{"last_notification_change_ts" : "<ts>"}]}
// and, for status "FAILURE" (any letter case) or _object "QorvalAPI", the two-member form
//   {"STATUS": "<status>", "RESPONSE": <response>}
// RESPONSE is the body as it stands when the body kind is "JSON" (any letter case), otherwise
// the body JSON-escaped between double quotes; a redirect target makes STATUS "REDIRECT" and
// RESPONSE the target as a JSON string, except on the path "/", which gets a bare 302. A body of
// kind "JSON" that is not one JSON value is never sent: the fault is logged (object and action)
// and the reply is the FAILURE "An internal error occurred. Please check Qorval.log for details.".
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxHttpRequest;
class qxJSContext;
class qxJSRuntime;
class qxSQLiteDB;
class ResolveStores;
struct qxJSErrorReport;

// What a history or trend chart asks to evaluate: one counter over one stored sample of a
// server. The texts, when given, and the numbers go to the evaluation's parameters.
struct CounterEvalRequest {
    const ConnectionDetails* server = nullptr;
    int groupId = 0;  // 23: the dashboard MySQL group
    int counterId = 0;
    int mode = 0;             // evaluation mode of the object tree
    int64_t atTime = 0;       // epoch seconds (mode 5)
    int diffFlag = 0;         // history reads use the differences
    int* samplePosition = nullptr;  // the timestamp id to evaluate, written with the element
    const qxString* rangeStart = nullptr;
    const qxString* rangeEnd = nullptr;
    qxString* output = nullptr;          // receives the element's JSON
    qxDictionary* variables = nullptr;   // the variable table, when the values come from one
    int variableMode = 0;                // 0 one group's counters, 1 real-time counters, 2 a list
    int source = 0;                      // where the values come from (ResolveParams::source)
    const qxSQLiteDB* givenDb = nullptr; // source 1: the profiler session's database
    int openStores = 1;                  // 0: the evaluation works from the variable table alone
    // The sample times to read (keys: epoch seconds in decimal); null: every sample of the range.
    const qxDictionary* sampleTimes = nullptr;
    int includeFirst = 0;                // a profiler session is read from its first sample on
    // The server's stores kept open between requests (a chart request's lease); null: the
    // evaluation opens its own.
    ResolveStores* keptStores = nullptr;
    // The variable table EvaluateCountersInRange made when the request had none.
    std::unique_ptr<qxDictionary> ownedVariables;
};

class ObjectBase {
public:
    enum { kTextHtml = 0, kTextPlain = 1, kApplicationJson = 2 };

    ObjectBase(qxHttpRequest* request, int passThrough);
    // Not virtual: every web object is made and destroyed by its own factory, as its own type.
    ~ObjectBase();
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    // Writes the whole reply through the request. Call once. Always 1.
    virtual int SendResponse();

    // The page the browser is sent to ("mlogin.html", "mindex.html"). Always 1.
    int SetRedirectPage(const char* page);
    // Formats into the scratch text and appends the result to the body. Always 0.
    int AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The type of the envelope: 1 text/plain where an action answers as plain text, any other
    // value application/json (the envelope is never sent as HTML); the charset is utf-8 unless
    // SetCharset names another.
    int SetContentType(int kind);
    void SetCharset(const qxString& charset);
    void SetSessionId(const qxString& sessionKey);
    // The page ("tab") right of the session's user for this object's pages
    // (UserMgr::HasTabAccess): 1, or 0 with the reply set to status "FAILURE" and the body
    // "Permission denied" (plain text, whatever body kind the action had set).
    int RequireTab(int tabBit);
    // The listed server of that name copied into out when the session's user may see it (its
    // tags): 1; 0 for an empty, unknown or hidden name, which callers answer alike.
    int GetVisibleServer(const char* name, ConnectionDetails& out);

    // Error reporter of script contexts that web objects evaluate in: logs the error and,
    // when the context's owner is a web object, puts [{"Error":"<message>, Counter: <file>"}]
    // (JSON-escaped) into its body.
    static void ScriptErrorReporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

    // The MySQL server's start time in Unix seconds, from its stored samples: the newest
    // sample's time less its newest Uptime_since_flush_status (the start the collector stored
    // when that cannot be read), and never before the server's base time. 0 without a record
    // or when mysql.data cannot be read.
    static int64_t GetServerStartTime(const ConnectionDetails* record);

    // ---- stored samples (web/objectbasesamples.cpp) ------------------------------------------
    // Kinds: 0 "mysql.data", 1 "system.data", 2 "udo.data" of the server's directory. Each call
    // opens and closes its own connection; failures are logged (source "objectbase").
    struct SampleRecord {
        int64_t timestampId = 0;
        int64_t serverTimestamp = 0;  // Unix seconds
    };
    // count times 86400, 3600 or 60 for "Day(s)", "Hour(s)" and "Minute(s)" (any letter case);
    // count for any other unit. 64-bit arithmetic: no count wraps.
    static int64_t ToSeconds(int64_t count, const char* unit);
    // The largest number of seconds the interval and retention fields of a record hold (32-bit).
    static constexpr int64_t kMaxRecordSeconds = 2147483647;
    // ToSeconds into *seconds when the value fits such a field (within -/+ kMaxRecordSeconds):
    // 1, else 0 (the caller refuses the value as too long) and *seconds unchanged.
    static int ToRecordSeconds(int64_t count, const char* unit, int* seconds);
    // The server_timestamp of the newest sample of that kind and, into startTime, its
    // server_start_time; 0 on any failure.
    static int64_t GetLastTimestamp(const ConnectionDetails* server, int kind, int64_t* startTime);
    // Milliseconds until the next collection (0 when overdue): the newest sample (of
    // system.data too for a server with host figures over SSH on "linux") plus the interval.
    // Nothing is written without a server.
    static void GetTimeToNextCollection(const ConnectionDetails* server, int64_t& milliseconds, int64_t* startTime);
    // Fills records (count of them) from the newest sample on: custom objects of udoId after
    // since (kind 2); a range between boundC and boundD when both are set; else the page of
    // count samples after since (the first page, or the last of total); newestOnly: the newest
    // sample at or after since. openDb: a mysql.data connection to borrow. The index of the last
    // record filled; -1 for none, a failure or a stop.
    static int GetSamplingCountDetails(int kind, const ConnectionDetails* server, int64_t since, SampleRecord* records,
                                       int count, int udoId, const qxSQLiteDB* openDb, int firstPage, int total,
                                       qxEvent* stop, int64_t boundC, int64_t boundD, int rangeOrder, int newestOnly);
    // The samples between from and to (one per period of the strftime format in local time
    // when format is not empty; the format is bound as a parameter): a new array of count
    // records, newest first, freed with FreeValueArray; null (count untouched) when there is
    // none or on a failure.
    static SampleRecord* GetTrendSampleDetails(int kind, const ConnectionDetails* server, int64_t from, int64_t to,
                                               const qxString& format, int& count, int udoId,
                                               const qxSQLiteDB* openDb = nullptr);
    // The number of those samples (or periods); -1 on a query failure, 0 when the file cannot
    // be opened.
    static int64_t GetTrendTimeStampIdCount(int kind, const ConnectionDetails* server, const qxString& format,
                                            int64_t from, int64_t to, int udoId, const qxSQLiteDB* openDb = nullptr);
    static void FreeValueArray(SampleRecord* records, int count);
    // Evaluates the request's counter over its sample in a context on the main script runtime
    // (errors reach this object's reply) and appends the element's JSON to the output. 1/0.
    int EvaluateCountersForSamples(CounterEvalRequest& request);
    // Reads the metric values of a range before its per-sample evaluations: a script context on
    // the main runtime (useMainRuntime) or on the next runtime of the general pool, the resolve
    // context of the request, the names of the request's variable-collection mode (0 the
    // request's counter, 1 the realtime counters, 2 the counterList: with the MySQL
    // availability for kind 0 in modes 0 and 1, without it for kind 1 in mode 0, otherwise
    // nothing) into the request's variable table (made and kept in the request when it has none),
    // and the values of the kind's store (0 MySQL, 1 system) over the request's range, sample
    // times or, for a profiler session, at most rowLimit samples after its at-time. 1 when read,
    // 0 when the stop event is set.
    int EvaluateCountersInRange(int kind, CounterEvalRequest& request, int rowLimit, qxEvent* stop,
                                const qxDictionary* counterList, int useMainRuntime);
    // Test hook: the runtime both evaluations use in place of the one they would take.
    static void SetScriptRuntimeForTest(qxJSRuntime* runtime);
    // The runtime the evaluations of web objects take: the test's runtime when one is set, else
    // the main runtime (useMainRuntime; while another thread runs a script on it, the first idle
    // heap of the general pool) or the next of the general pool; null without one.
    static qxJSRuntime* GetScriptRuntime(int useMainRuntime);

    // 1 when the text is exactly one JSON value (RFC 8259; blanks around it allowed), else 0 with
    // faultAt (when given) set to the offset of the first byte that breaks it (length when the
    // text ends too early).
    static int IsJsonText(const char* text, size_t length, size_t* faultAt);
    // The check SendResponse makes of a JSON body: IsJsonText for a body up to 16 KiB; a larger
    // one passes when it opens and closes as an array, an object or a string does.
    static int LooksLikeJsonText(const char* text, size_t length);

    // Adds a member after RESPONSE in the envelope: the name and the value written as JSON
    // strings (JSON-escaped), each member preceded by a comma and a blank.
    void AddEnvelopeMember(const char* name, const char* value);
    // The members AddEnvelopeMember added, as they will be written.
    const qxString& GetEnvelopeMembers() const { return m_envelopeMembers; }

    qxHttpRequest* GetRequest() const { return m_request; }
    int GetPassThrough() const { return m_passThrough; }
    const qxString& GetSessionId() const { return m_sessionKey; }
    int GetQueryTruncationLimit() const { return m_queryTruncationLimit; }

    // Fields in their fixed order; actions set body, status, body kind and cookie directly.
    qxString m_body{qxString::Preallocate()};
    qxString m_status;    // empty is sent as "SUCCESS"
    qxString m_bodyKind;  // "JSON": the body is JSON text; anything else: plain text

protected:
    qxHttpRequest* m_request;  // not owned
    int m_passThrough;

public:
    qxString m_cookie;  // one Set-Cookie header when not empty

protected:
    qxString m_format;
    int m_contentType = kApplicationJson;
    qxString m_charset;
    qxString m_redirect;
    qxString m_sessionKey;
    int m_queryTruncationLimit;
    qxString m_envelopeMembers;  // ", \"name\": \"value\"" pieces written after RESPONSE
};

// A route-table factory: builds its web object over the request, answers the request
// completely through ObjectBase::SendResponse and returns 1.
typedef int (*ObjectFactory)(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

// The body of the usual factory: builds the object over the request, gives it the session key,
// runs its Dispatch with "_action" and sends the reply. Always 1.
template <class Object>
int RunWebObject(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    Object object(request, passThrough);
    object.SetSessionId(sessionKey);
    object.Dispatch(*request->GetParam("_action"));
    object.SendResponse();
    return 1;
}

