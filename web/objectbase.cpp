// ObjectBase: the handler base and the reply envelope of every web object.
#include "web/objectbase.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxreadslot.h"
#include "src/qxsqlite.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "objectbase";
// What the preferences give when nothing was stored (used only while no ConfigMgr exists).
constexpr int kDefaultQueryTruncationLimit = 10000;
// Bodies up to this size go out in one send with the head; larger ones are sent where they lie.
constexpr unsigned kSingleSendLimit = 65536;
// A JSON body up to this size is checked whole before it is sent (about 1 GB/s: 15 us at most);
// a larger one (most chart replies) only at its ends, so that no chart reply is slowed.
constexpr size_t kFullCheckLimit = 16384;
// What a reply whose JSON body is broken answers in its place.
const char kBrokenReply[] = "An internal error occurred. Please check Qorval.log for details.";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A request field as a log may show it: at most 64 bytes, control characters as '?'.
std::string LogSafe(const qxString* field) {
    std::string text = field ? std::string(field->GetText(), field->GetLength()) : std::string();
    if (text.size() > 64) text.resize(64);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// Appends text as a JSON string: between double quotes, with quotes, backslashes and control
// characters escaped. Texts without them keep their bytes.
void AddJsonString(qxString& out, const char* text, int length = -1) {
    qxString escaped;
    escaped.SetAs(text ? text : "", length);
    escaped.EscapeJSON();
    out.Add("\"", 1);
    out.Add(escaped);
    out.Add("\"", 1);
}

}  // namespace

ObjectBase::ObjectBase(qxHttpRequest* request, int passThrough)
    : m_request(request),
      m_passThrough(passThrough),
      m_queryTruncationLimit(g_ConfigMgr ? g_ConfigMgr->GetQueryTruncationLimit() : kDefaultQueryTruncationLimit) {}

ObjectBase::~ObjectBase() = default;

int ObjectBase::SetRedirectPage(const char* page) {
    m_redirect.SetAs(page ? page : "");
    return 1;
}

int ObjectBase::AppendFormat(const char* format, ...) {
    m_format.Clear();
    va_list args;
    va_start(args, format);
    m_format.vSprintf(format, args);
    va_end(args);
    m_body.Add(m_format);
    return 0;
}

int ObjectBase::SetContentType(int kind) {
    m_contentType = kind;
    return kind;
}

void ObjectBase::SetCharset(const qxString& charset) { m_charset.SetAs(charset); }

void ObjectBase::SetSessionId(const qxString& sessionKey) { m_sessionKey.SetAs(sessionKey); }

int ObjectBase::RequireTab(int tabBit) {
    UserMgr users(nullptr, 0);
    if (users.HasTabAccess(m_sessionKey, tabBit)) return 1;
    m_status.SetAs("FAILURE");
    m_bodyKind.Clear();
    m_body.SetAs("Permission denied");
    return 0;
}

int ObjectBase::GetVisibleServer(const char* name, ConnectionDetails& out) {
    if (!g_ConfigMgr || !name || !*name || !g_ConfigMgr->GetConnectionDetails(name, out)) return 0;
    UserMgr users(nullptr, 0);
    return users.HasServerAccessByName(m_sessionKey, name);
}

int ObjectBase::SendResponse() {
    if (!m_request) return 1;
    qxString out;

    // The root path is loaded by the browser itself: a real redirect, nothing else.
    if (m_redirect.GetLength() && m_request->GetPath().EqualsNoCase("/")) {
        out.Add("HTTP/1.0 302 Found\r\n");
        out.Add(qxHttpRequest::kSecurityHeaders);
        out.Add("Location: ");
        out.Add(m_redirect);
        out.Add("\r\n\r\n");
        m_request->Send(out);
        return 1;
    }

    out.Add("HTTP/1.0 200 OK\r\n"
            "Cache-Control: no-cache\r\n"
            "Pragma: no-cache\r\n"
            "Expires: 0\r\n"
            "charset: UTF8\r\n");
    if (m_cookie.GetLength()) {
        out.Add("Set-Cookie: ");
        out.Add(m_cookie);
        out.Add("\r\n");
    }
    out.Add("X-Frame-Options: DENY\r\n"
            "X-XSS-Protection: 1; mode=block\r\n");
    out.Add(qxHttpRequest::kSecurityHeaders);

    const qxString* object = m_request->GetParam("_object");

    // The envelope is the opening text, the response (a JSON body as it stands, any other body
    // as one JSON string) and the closing text; a large body is sent from where it lies.
    qxString escaped;
    const qxString* response = &escaped;
    const char* status;
    if (m_redirect.GetLength()) {
        AddJsonString(escaped, m_redirect.GetText(), static_cast<int>(m_redirect.GetLength()));
        status = "REDIRECT";
    } else {
        if (m_bodyKind.EqualsNoCase("JSON") && !LooksLikeJsonText(m_body.GetText(), m_body.GetLength())) {
            // A body that claims JSON but is not one value would break the whole envelope:
            // the fault is logged and the request answered as a failure.
            size_t faultAt = 0;
            IsJsonText(m_body.GetText(), m_body.GetLength(), &faultAt);
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "Internal fault: the reply of object '%s' action '%s' is not JSON (%zu bytes, broken at "
                       "byte %zu); answered as a failure",
                       LogSafe(m_request->GetParam("_object")).c_str(), LogSafe(m_request->GetParam("_action")).c_str(),
                       static_cast<size_t>(m_body.GetLength()), faultAt);
            m_status.SetAs("FAILURE");
            AddJsonString(escaped, kBrokenReply);
        } else if (m_bodyKind.EqualsNoCase("JSON"))
            response = &m_body;
        else
            AddJsonString(escaped, m_body.GetText(), static_cast<int>(m_body.GetLength()));
        status = m_status.GetLength() ? m_status.GetText() : "SUCCESS";
    }
    qxString statusText;
    statusText.SetAs(status);
    statusText.EscapeJSON();

    qxString opening;
    opening.Add("{\"STATUS\": \"");
    opening.Add(statusText);
    opening.Add("\", \"RESPONSE\": ");
    qxString closing;
    closing.Add(m_envelopeMembers);
    if (m_status.EqualsNoCase("FAILURE") || object->EqualsNoCase("QorvalAPI")) {
        closing.Add("}");
    } else {
        qxString changeTs;
        if (g_ConfigMgr)
            g_ConfigMgr->GetLastNotificationChangeTs(changeTs);
        else
            changeTs.SetAs("0");
        changeTs.EscapeJSON();
        closing.Add(", \"ExtendedResponse\": [{\"last_notification_change_ts\" : \"");
        closing.Add(changeTs);
        closing.Add("\"}]}");
    }
    const size_t length = static_cast<size_t>(opening.GetLength()) + response->GetLength() + closing.GetLength();

    if (m_request->GetMethod() == qxHttpRequest::kGet) out.AddSprintf("%s: %zu\r\n", "Content-Length", length);
    // The envelope is JSON whatever the action asked for: never HTML, never untyped.
    out.Add(m_contentType == kTextPlain ? "Content-Type: text/plain; charset=" : "Content-Type: application/json; charset=");
    out.Add(m_charset.GetLength() ? m_charset.GetText() : "utf-8");
    out.Add("\r\n\r\n");
    out.Add(opening);
    // A failed send is not noticed: the connection closes.
    if (response->GetLength() <= kSingleSendLimit) {
        // One send for head and envelope.
        out.Add(*response);
        out.Add(closing);
        m_request->Send(out);
    } else if (m_request->Send(out) && m_request->Send(*response)) {
        m_request->Send(closing);
    }
    return 1;
}

void ObjectBase::AddEnvelopeMember(const char* name, const char* value) {
    m_envelopeMembers.Add(", ");
    AddJsonString(m_envelopeMembers, name ? name : "");
    m_envelopeMembers.Add(": ");
    AddJsonString(m_envelopeMembers, value ? value : "");
}

namespace {

// Reads one JSON string from text[i] on (its opening quote): 1 with i past the closing quote.
int ScanJsonString(const char* text, size_t length, size_t& i) {
    if (i >= length || text[i] != '"') return 0;
    ++i;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return 1;
        }
        if (c < 0x20) return 0;
        if (c != '\\') {
            ++i;
            continue;
        }
        if (++i >= length) return 0;
        switch (text[i]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                ++i;
                break;
            case 'u':
                for (int k = 1; k <= 4; ++k)
                    if (i + k >= length || !isxdigit(static_cast<unsigned char>(text[i + k]))) {
                        i += k;
                        return 0;
                    }
                i += 5;
                break;
            default:
                return 0;
        }
    }
    return 0;
}

int IsDigit(const char* text, size_t length, size_t i) { return i < length && text[i] >= '0' && text[i] <= '9'; }

// Reads one JSON number from text[i] on: 1 with i past it.
int ScanJsonNumber(const char* text, size_t length, size_t& i) {
    if (i < length && text[i] == '-') ++i;
    if (!IsDigit(text, length, i)) return 0;
    if (text[i++] != '0')
        while (IsDigit(text, length, i)) ++i;
    if (i < length && text[i] == '.') {
        if (!IsDigit(text, length, ++i)) return 0;
        while (IsDigit(text, length, i)) ++i;
    }
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
        if (!IsDigit(text, length, i)) return 0;
        while (IsDigit(text, length, i)) ++i;
    }
    return 1;
}

void SkipBlanks(const char* text, size_t length, size_t& i) {
    while (i < length && IsBlank(text[i])) ++i;
}

// Reads an object's member name and its colon from text[i] on.
int ScanJsonName(const char* text, size_t length, size_t& i) {
    SkipBlanks(text, length, i);
    if (!ScanJsonString(text, length, i)) return 0;
    SkipBlanks(text, length, i);
    if (i >= length || text[i] != ':') return 0;
    ++i;
    return 1;
}

}  // namespace

int ObjectBase::IsJsonText(const char* text, size_t length, size_t* faultAt) {
    size_t i = 0;
    auto fail = [&]() {
        if (faultAt) *faultAt = i < length ? i : length;
        return 0;
    };
    if (!text) return fail();
    std::string open;  // the enclosing containers, '[' or '{', innermost last
    int wantValue = 1;
    for (;;) {
        SkipBlanks(text, length, i);
        if (wantValue) {
            if (i >= length) return fail();
            const char c = text[i];
            if (c == '{' || c == '[') {
                open.push_back(c);
                ++i;
                SkipBlanks(text, length, i);
                if (i < length && text[i] == (c == '{' ? '}' : ']')) {  // empty
                    ++i;
                    open.pop_back();
                    wantValue = 0;
                } else if (c == '{' && !ScanJsonName(text, length, i)) {
                    return fail();
                }
                continue;
            }
            int ok;
            if (c == '"') {
                ok = ScanJsonString(text, length, i);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                ok = ScanJsonNumber(text, length, i);
            } else {
                ok = 0;
                for (const char* word : {"true", "false", "null"}) {
                    const size_t n = strlen(word);
                    if (length - i >= n && memcmp(text + i, word, n) == 0) {
                        i += n;
                        ok = 1;
                        break;
                    }
                }
            }
            if (!ok) return fail();
            wantValue = 0;
            continue;
        }
        if (open.empty()) return i == length ? 1 : fail();
        if (i >= length) return fail();
        const char c = text[i];
        if (c == ',') {
            ++i;
            if (open.back() == '{' && !ScanJsonName(text, length, i)) return fail();
            wantValue = 1;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
            ++i;
            open.pop_back();
        } else {
            return fail();
        }
    }
}

int ObjectBase::LooksLikeJsonText(const char* text, size_t length) {
    if (!text) return 0;
    if (length <= kFullCheckLimit) return IsJsonText(text, length, nullptr);
    size_t first = 0, last = length;
    while (first < length && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    if (last - first < 2) return IsJsonText(text, length, nullptr);
    const char opening = text[first], closing = text[last - 1];
    if ((opening == '[' && closing == ']') || (opening == '{' && closing == '}')) return 1;
    // A long string: its closing quote is not escaped.
    if (opening == '"' && closing == '"') {
        size_t backslashes = 0;
        for (size_t k = last - 1; k > first + 1 && text[k - 1] == '\\'; --k) ++backslashes;
        return backslashes % 2 == 0;
    }
    return IsJsonText(text, length, nullptr);
}

void ObjectBase::ScriptErrorReporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    const char* file = report && report->filename ? report->filename : nullptr;
    qxLogError(kSource, __LINE__, -1, nullptr, "Javascript Error at: %s => %s", message ? message : "",
               file ? file : "");
    ObjectBase* owner = cx ? static_cast<ObjectBase*>(cx->GetOwner()) : nullptr;
    if (!owner) return;
    qxString text;
    text.SetAs(message ? message : "");
    if (file) {
        text.Add(", Counter: ");
        text.Add(file);
    }
    owner->m_bodyKind.SetAs("JSON");
    owner->m_body.Add("[{\"Error\":");
    AddJsonString(owner->m_body, text.GetText(), static_cast<int>(text.GetLength()));
    owner->m_body.Add("}]");
}


// ---------------------------------------------------------------------------------------------
// Stored-sample queries

int64_t ObjectBase::GetServerStartTime(const ConnectionDetails* record) {
    if (!record) return 0;
    const char* server = record->name.GetText();
    qxString path;
    path.Sprintf("%s/mysql.data", record->directoryPath.GetText());
    qxReadSlot slot;  // given back after the connection below closes
    slot.Acquire(path.GetText());
    qxSQLiteDB file;
    if (!OpenSQLiteDB(path.GetText(), file, g_MainLog, 1, nullptr, server, 0)) {
        qxLogError(kSource, __LINE__, -1, server, "GetServerStartTime: Unable to open SQLite DB -- %s", path.GetText());
        return 0;
    }
    qxSQLite db(file, server);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT MAX(timestamp_id), [server_timestamp], [server_start_time] FROM [timestamp_master]") ||
        !db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, server, "GetServerStartTime: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    int64_t start = db.GetLastResult() == SQLITE_ROW ? db.GetInt64(&stmt, "server_start_time") : 0;
    db.Finalize(&stmt);

    // The newest sample's time less the newest uptime since the last flush.
    int ok = 1;
    int64_t metricId = 0, uptime = 0, newest = 0;
    const char* failed = "prepare";
    auto query = [&](const char* sql, const int64_t* binds, int count, int64_t* out, const char* column) {
        if (!ok) return;
        if (!db.Prepare(&stmt, sql)) {
            ok = 0;
            return;
        }
        for (int i = 0; i < count; ++i) db.BindInt64(&stmt, i + 1, binds[i]);
        if (!db.Step(&stmt, 0)) {
            failed = "execute";
            ok = 0;
        } else if (db.GetLastResult() == SQLITE_ROW && out) {
            const char* text = db.GetText(&stmt, column);
            if (text) *out = strtoll(text, nullptr, 10);
        }
        db.Finalize(&stmt);
    };
    if (!db.Prepare(&stmt, "SELECT metric_id FROM metric_master WHERE metric_desc = ?") ||
        db.BindText(&stmt, 1, "Qorval.MySQL.GlobalStatus.Uptime_since_flush_status") != SQLITE_OK) {
        ok = 0;
    } else if (!db.Step(&stmt, 0)) {
        failed = "execute";
        ok = 0;
    } else if (db.GetLastResult() == SQLITE_ROW) {
        metricId = db.GetInt64(&stmt, "metric_id");
    }
    db.Finalize(&stmt);
    const int64_t metric[] = {metricId, metricId};
    query("SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = ? AND "
          "snapshot_master.timestamp_id = (SELECT MAX(timestamp_id) FROM snapshot_master WHERE "
          "snapshot_master.metric_id = ?)",
          metric, 2, &uptime, "metric_now");
    query("SELECT MAX(timestamp_id) AS timestamp_id FROM timestamp_master", nullptr, 0, &newest, "timestamp_id");
    int64_t computed = start;
    const int64_t binds[] = {uptime, newest};
    query("SELECT (server_timestamp - ?) AS server_timestamp FROM timestamp_master WHERE timestamp_id = ?", binds, 2,
          &computed, "server_timestamp");
    if (ok) {
        start = computed;
    } else {
        qxLogError(kSource, __LINE__, -1, server, "GetServerStartTime: Unable to %s SQLite statement -- %s", failed,
                   db.GetErrorText());
    }
    return start > record->base_time ? start : record->base_time;
}
