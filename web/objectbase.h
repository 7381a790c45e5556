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
// RESPONSE the target as a JSON string, except on the path "/", which gets a bare 302.
#pragma once

#include <cstdint>

#include "src/qxstring.h"

class ConnectionDetails;
class qxHttpRequest;
class qxJSContext;
struct qxJSErrorReport;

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

    // Error reporter of script contexts that web objects evaluate in: logs the error and,
    // when the context's owner is a web object, puts [{"Error":"<message>, Counter: <file>"}]
    // (JSON-escaped) into its body.
    static void ScriptErrorReporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

    // The MySQL server's start time in Unix seconds, from its stored samples: the newest
    // sample's time less its newest Uptime_since_flush_status (the start the collector stored
    // when that cannot be read), and never before the server's base time. 0 without a record
    // or when mysql.data cannot be read.
    static int64_t GetServerStartTime(const ConnectionDetails* record);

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
};

// A route-table factory: builds its web object over the request, answers the request
// completely through ObjectBase::SendResponse and returns 1.
typedef int (*ObjectFactory)(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

// The answer of web objects that are not built yet: status "FAILURE", body "Not available yet."
// (so the two-member envelope). Always 1.
int SendNotAvailable(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
