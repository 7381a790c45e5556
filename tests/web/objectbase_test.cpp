// The handler base: every form of the reply envelope, byte for byte over a real socket, the
// formatting helper and the script error reporter.
#include "web/objectbase.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "tests/src/loopback_util.h"
#include "tests/web/web_test_util.h"

namespace {

// The headers every reply carries (their text is checked in the request tests).
const std::string kSecurity = qxHttpRequest::kSecurityHeaders;

// The replies are assembled as kHead, an optional Set-Cookie line, kGuards, an optional
// Content-Length, the content type and the body. The cookie's place is the reason why head and
// guards are two constants. Each piece ends its own lines with CRLF, so joining needs no
// separators.
const std::string kHead =
    "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nExpires: 0\r\ncharset: UTF8\r\n";
// Has to stay below kSecurity: strings at namespace scope are initialised in the order of their
// definitions in the file.
const std::string kGuards =
    "X-Frame-Options: DENY\r\nX-XSS-Protection: 1; mode=block\r\n" + kSecurity;
// The envelope is JSON (plain text where an action asks for it), always with its charset.
const std::string kJsonType = "Content-Type: application/json; charset=utf-8\r\n\r\n";
// Like the JSON type, it ends with the blank line that closes the headers, so only the body may
// follow it.
const std::string kPlainType = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
// The third member, with the notification-change time ConfigMgr gives now.
std::string Extended() {
    // The result starts with a comma and ends with the brace that closes the whole envelope, so it
    // is appended to an object still open after its RESPONSE value. Envelopes of two members close
    // themselves instead.
    qxString ts;
    g_ConfigMgr->GetLastNotificationChangeTs(ts);
    return std::string(", \"ExtendedResponse\": [{\"last_notification_change_ts\" : \"") + ts.GetText() + "\"}]}";
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
std::string Post(const std::string& path, const std::string& form) {
    // The form is sent as given, without encoding: escapes such as %0A must already be in the
    // argument. The length is counted from the same string, so a case can change its form freely.
    return "POST " + path + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}
// Expects the complete envelope, not the body alone, because the header counts the members around
// the body and the added escapes too.
std::string Length(const std::string& envelope) {
    return "Content-Length: " + std::to_string(envelope.size()) + "\r\n";
}

struct EnvelopeCase {
    const char* name;
    std::string request;
    // Runs between the construction of the object and SendResponse, and sets the fields from which
    // the reply is built.
    std::function<void(ObjectBase&)> action;
    // The whole reply from the status line to the last byte. Answer does not look at it; the
    // comparison is left to the caller.
    std::string expected;
};

// The reply one web object writes for the request after the action filled its fields.
std::string Answer(const EnvelopeCase& c) {
    // The object lives only inside the exchange, so a case can judge it by the reply alone. If the
    // request was not read, no object is built and nothing is answered.
    loopback::Exchange ex = loopback::Serve(c.request, [&](qxHttpRequest& req, int ok) {
        if (!ok) return;
        ObjectBase object(&req, 0);
        c.action(object);
        EXPECT_EQ(1, object.SendResponse());
    });
    EXPECT_EQ(1, ex.readResult);
    return ex.reply;
}

class Envelope : public testing::Test {
protected:
    // No pack files are given, since these tests build ObjectBase directly and ask for no static
    // file. The fixture, and with it the environment, is new for each test.
    webtest::WebEnv m_env{{}};
};

TEST_F(Envelope, EveryFormByteForByte) {
    // Read once and used in all expected texts, so the cases rely on the notification time staying
    // the same until the last reply is written.
    const std::string kExtended = Extended();
    // A body of kind JSON goes in as it is, without quotes around it. The other texts below show
    // plain bodies, which become a quoted JSON string.
    const std::string jsonOk = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": [{\"a\":\"1\"}]" + kExtended;
    const std::string redirect = "{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mlogin.html\"" + kExtended;
    // The status word keeps the letter case the action gave it, although it is recognised as a
    // failure in any case and so loses the third member.
    const std::string failure = "{\"STATUS\": \"failure\", \"RESPONSE\": \"Server 'x' not found\"}";
    const std::string api = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": []}";
    const std::string escaped = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"say \\\"hi\\\"\\nthere\\\\\"" + kExtended;
    const std::string trailingBlank = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"[1]\"" + kExtended;
    // Takes the place of a body that fails the JSON check. It has the two-member form because its
    // status is FAILURE.
    const std::string broken =
        "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"An internal error occurred. Please check Qorval.log for details.\"}";
    const std::string other = "{\"STATUS\": \"PENDING\", \"RESPONSE\": \"x\"" + kExtended;
    const std::string markup = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Connection \\u003cimg src=q onerror=alert(1)"
                               "\\u003e\\u0026amp; creation successful\"" + kExtended;
    // Bodies past the single-send size go out in parts; the bytes are the same.
    const std::string bigJson = "[\"" + std::string(200000, 'j') + "\"]";
    // The body has 200004 bytes: 200000 letters plus the two brackets and two quotes. It is
    // expected unchanged between the envelope's members.
    const std::string bigJsonOk = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": " + bigJson + kExtended;
    // The only character that needs an escape is the last of 100001, so the expected text grows by
    // one byte and an escape lost at the end of a long text would show.
    const std::string bigText = std::string(100000, 'q') + "\"";
    const std::string bigTextOk = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"" + std::string(100000, 'q') + "\\\"\"" + kExtended;
    const std::string cookie = "SessionID=0123456789abcdef0123456789abcdef; Max-Age=2592000;path=/;httponly";

    const EnvelopeCase cases[] = {
        {"GET, JSON body, text/plain: three members and a Content-Length",
         Get("/?_object=Thing&_action=List"),
         [](ObjectBase& o) {
             o.m_bodyKind.SetAs("JSON");
             // Body kind and content type are independent: the kind decides whether the body goes
             // in raw or as a string, the type only changes the header. Here a raw JSON body
             // travels as text/plain.
             o.SetContentType(ObjectBase::kTextPlain);
             o.m_body.Add("[{\"a\":\"1\"}]");
         },
         kHead + kGuards + Length(jsonOk) + kPlainType + jsonOk},
        {"GET, large JSON body: sent in parts, Content-Length of the whole envelope",
         Get("/?_object=Thing&_action=List"),
         [&](ObjectBase& o) {
             o.m_bodyKind.SetAs("JSON");
             o.SetContentType(ObjectBase::kTextPlain);
             o.m_body.Add(bigJson.c_str());
         },
         kHead + kGuards + Length(bigJsonOk) + kPlainType + bigJsonOk},
        {"GET, large plain text: escaped, then sent in parts", Get("/?_object=Thing"),
         [&](ObjectBase& o) { o.m_body.Add(bigText.c_str()); },
         kHead + kGuards + Length(bigTextOk) + kJsonType + bigTextOk},
        {"POST: no Content-Length", Post("/x", "_object=Thing&_action=List"),
         [](ObjectBase& o) {
             // The lower-case kind must give the same bytes as "JSON" above, so the comparison may
             // not depend on letter case.
             o.m_bodyKind.SetAs("json");
             o.SetContentType(ObjectBase::kTextPlain);
             o.m_body.Add("[{\"a\":\"1\"}]");
         },
         kHead + kGuards + kPlainType + jsonOk},
        {"FAILURE in any letter case: two members, status as set", Get("/?_object=Thing"),
         [](ObjectBase& o) {
             o.m_status.SetAs("failure");
             o.m_body.Add("Server 'x' not found");
         },
         kHead + kGuards + Length(failure) + kJsonType + failure},
        {"QorvalAPI: two members also on success", Post("/api", "_object=QorvalAPI"),
         [](ObjectBase& o) {
             // The two-member form follows from the object name in the request, not from a field:
             // the action sets the same fields as an ordinary success.
             o.m_bodyKind.SetAs("JSON");
             o.SetContentType(ObjectBase::kApplicationJson);
             o.m_body.Add("[]");
         },
         kHead + kGuards + kJsonType + api},
        {"redirect on another path: the REDIRECT envelope", Post("/x", "_object=Thing"),
         [](ObjectBase& o) { o.SetRedirectPage("mlogin.html"); },
         kHead + kGuards + kJsonType + redirect},
        {"redirect on the root path: the bare 302, no cookie", Get("/?_object=Thing"),
         [&](ObjectBase& o) {
             o.m_cookie.SetAs(cookie.c_str());
             o.m_body.Add("ignored");
             // Cookie and body were set before the redirect, and neither may appear in the reply:
             // on the root path the 302 replaces the envelope completely.
             o.SetRedirectPage("mlogin.html");
         },
         "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mlogin.html\r\n\r\n"},
        {"Set-Cookie between charset and the guard headers", Post("/x", "_object=Login"),
         [&](ObjectBase& o) {
             o.m_cookie.SetAs(cookie.c_str());
             o.m_bodyKind.SetAs("JSON");
             o.SetContentType(ObjectBase::kTextPlain);
             o.m_body.Add("[{\"a\":\"1\"}]");
         },
         kHead + "Set-Cookie: " + cookie + "\r\n" + kGuards + kPlainType + jsonOk},
        {"plain text is JSON-escaped", Post("/x", "_object=Thing"),
         [](ObjectBase& o) { o.m_body.Add("say \"hi\"\nthere\\"); },
         kHead + kGuards + kJsonType + escaped},
        {"a body kind with a trailing blank is plain text", Post("/x", "_object=Thing"),
         [](ObjectBase& o) {
             // The kind is compared without trimming, so "JSON " does not count as JSON and [1]
             // arrives as the string "[1]".
             o.m_bodyKind.SetAs("JSON ");
             o.m_body.Add("[1]");
         },
         kHead + kGuards + kJsonType + trailingBlank},
        {"an empty JSON body is never sent: a failure in its place", Post("/x", "_object=Thing"),
         [](ObjectBase& o) { o.m_bodyKind.SetAs("JSON"); },
         kHead + kGuards + kJsonType + broken},
        {"a large JSON body that does not close is never sent", Get("/?_object=Thing&_action=List"),
         [&](ObjectBase& o) {
             o.m_bodyKind.SetAs("JSON");
             // Drops the closing bracket, so the text starts with [ and ends with a quote. It is
             // long enough for the check that looks only at the ends, which must still refuse it.
             o.m_body.Add(bigJson.substr(0, bigJson.size() - 1).c_str());
         },
         kHead + kGuards + Length(broken) + kJsonType + broken},
        {"a page right refused after the action chose JSON: the refusal as a string", Post("/x", "_object=Thing"),
         [](ObjectBase& o) {
             o.m_bodyKind.SetAs("JSON");
             // No session was set on the object, so the right is refused. The refusal has to undo
             // the JSON kind chosen before; otherwise the bare words would fail the JSON check and
             // the client would get the internal error text.
             o.RequireTab(1);
         },
         kHead + kGuards + kJsonType + "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Permission denied\"}"},
        {"another status word keeps three members", Post("/x", "_object=Thing"),
         [](ObjectBase& o) {
             o.m_status.SetAs("PENDING");
             o.m_body.Add("x");
         },
         kHead + kGuards + kJsonType + other},
        {"unknown content type with a charset", Get("/?_object=Thing"),
         [](ObjectBase& o) {
             // A number that is none of the known types falls back to application/json but keeps
             // the charset set by the action.
             o.SetContentType(5);
             qxString charset("ISO-8859-1");
             o.SetCharset(charset);
             o.m_status.SetAs("PENDING");
             o.m_body.Add("x");
         },
         kHead + kGuards + Length(other) + "Content-Type: application/json; charset=ISO-8859-1\r\n\r\n" + other},
        {"the HTML kind is sent as JSON", Get("/?_object=Thing"),
         [](ObjectBase& o) {
             o.SetContentType(ObjectBase::kTextHtml);
             o.m_status.SetAs("PENDING");
             o.m_body.Add("x");
         },
         kHead + kGuards + Length(other) + kJsonType + other},
        {"markup in a text never reaches the reply as markup", Get("/?_object=Thing"),
         [](ObjectBase& o) { o.m_body.Add("Connection <img src=q onerror=alert(1)>&amp; creation successful"); },
         kHead + kGuards + Length(markup) + kJsonType + markup},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, Answer(c));
    }
}

// A JSON body is checked before it is sent: one value of RFC 8259 with blanks around it, nothing
// else. The offset names the first byte that breaks it.
TEST(JsonBodyCheck, OneValueOrTheFaultsOffset) {
    // ok is the expected verdict. faultAt counts bytes from 0 and matters only where ok is 0. In
    // {"RESPONSE": , "b": 1} the colon is byte 11, the blank 12 and the comma 13, where a value
    // should begin. An unfinished text reports its length, as [[[ gives 3, while a misspelt word
    // such as tru reports its first byte.
    const struct {
        const char* text;
        int ok;
        size_t faultAt;
    } cases[] = {
        {"[]", 1, 0},
        {" {\"a\": [1, -2.5e+3, 0, true, false, null, \"x\\\"\\u00e9\\n\"]}\r\n", 1, 0},
        {"\"text\"", 1, 0},
        {"-0.5E7", 1, 0},
        {"{\"a\":{},\"b\":[[]]}", 1, 0},
        {"", 0, 0},
        {"   ", 0, 3},
        {"{\"RESPONSE\": , \"b\": 1}", 0, 13},
        {"[1,]", 0, 3},
        {"[1 2]", 0, 3},
        {"{\"a\" 1}", 0, 5},
        {"{\"a\":1,}", 0, 7},
        {"{a:1}", 0, 1},
        {"[01]", 0, 2},
        {"[.5]", 0, 1},
        {"[1.]", 0, 3},
        {"[NaN]", 0, 1},
        {"[nan]", 0, 1},
        {"['x']", 0, 1},
        {"[\"a\tb\"]", 0, 3},
        {"[\"\\x\"]", 0, 3},
        {"[\"\\u12g4\"]", 0, 6},
        {"[\"open]", 0, 7},
        {"[1]]", 0, 3},
        {"[1}", 0, 2},
        {"{\"a\":1]", 0, 6},
        {"[[[", 0, 3},
        {"[] []", 0, 3},
        {"Permission denied", 0, 0},
        {"tru", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects this value, so a check that refuses a text without setting the offset is
        // noticed.
        size_t faultAt = 12345;
        EXPECT_EQ(c.ok, ObjectBase::IsJsonText(c.text, strlen(c.text), &faultAt));
        if (!c.ok) {
            EXPECT_EQ(c.faultAt, faultAt);
        }
        // Texts this short get the full check from both functions, so the verdicts have to agree.
        EXPECT_EQ(c.ok, ObjectBase::LooksLikeJsonText(c.text, strlen(c.text)));
    }
    // Past 16 KiB only the ends are looked at: a chart reply costs no whole scan.
    const std::string big = "[\"" + std::string(70000, 'v') + "\"]";
    EXPECT_EQ(1, ObjectBase::LooksLikeJsonText(big.data(), big.size()));
    // One byte less leaves a quote at the end, which does not match the opening bracket.
    EXPECT_EQ(0, ObjectBase::LooksLikeJsonText(big.data(), big.size() - 1));
    // The final quote has a backslash before it and so does not close the string. Looking at the
    // last byte alone would accept this text; the check must also look at what precedes it.
    const std::string bigString = "\"" + std::string(70000, 'v') + "\\\"";
    EXPECT_EQ(0, ObjectBase::LooksLikeJsonText(bigString.data(), bigString.size()));
    EXPECT_EQ(1, ObjectBase::LooksLikeJsonText((bigString + "\"").data(), bigString.size() + 1));
}

// A reply whose JSON body is broken is logged as an internal fault that names the object and the
// action (control characters of the names shown as '?'), never with the body's text.
TEST_F(Envelope, ABrokenJsonBodyIsLoggedWithItsObjectAndAction) {
    // %0A decodes to a line feed, which would split the log line if it were written as it is. The
    // expected reply stays empty because this test searches the reply instead of comparing it.
    const EnvelopeCase c{"broken", Post("/x", "_object=Graph&_action=Get%0AInfo"),
                         [](ObjectBase& o) {
                             o.m_bodyKind.SetAs("JSON");
                             o.m_body.Add("{\"RESPONSE\": , \"secret\": \"s3cr3t\"}");
                         },
                         ""};
    const std::string reply = Answer(c);
    EXPECT_NE(std::string::npos, reply.find("\"STATUS\": \"FAILURE\"")) << reply;
    const std::string log = m_env.ReadLog();
    EXPECT_NE(std::string::npos,
              log.find("Internal fault: the reply of object 'Graph' action 'Get?Info' is not JSON (34 bytes, broken at "
                       "byte 13); answered as a failure"))
        << log;
    // The log gives size and offset (34 bytes, byte 13) in place of the content, since a body may
    // hold data that does not belong in a log.
    EXPECT_EQ(std::string::npos, log.find("s3cr3t")) << log;
}

TEST_F(Envelope, Formatting) {
    // Built without a request: formatting and the plain accessors have to work with none.
    ObjectBase object(nullptr, 7);
    EXPECT_EQ(7, object.GetPassThrough());
    EXPECT_EQ(g_ConfigMgr->GetQueryTruncationLimit(), object.GetQueryTruncationLimit());
    EXPECT_EQ(0, object.AppendFormat("%s=%d", "a", 1));
    // The width of 5 covers the whole number with its point, so 2.5 is padded to 002.5. The second
    // call appends to the first one's text.
    EXPECT_EQ(0, object.AppendFormat(";%05.1f", 2.5));
    EXPECT_STREQ("a=1;002.5", object.m_body.GetText());
    EXPECT_GE(object.m_body.GetCapacity(), 65536u);
    EXPECT_EQ(2, object.SetContentType(2));
    object.SetSessionId(qxString("SessionID=k"));
    EXPECT_STREQ("SessionID=k", object.GetSessionId().GetText());
}

TEST_F(Envelope, ScriptErrorsReachTheOwnerEscaped) {
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(64u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    ObjectBase owner(nullptr, 0);
    {
        // The owner travels as the context's private pointer, through which the reporter finds the
        // object to fill. The block ends this context before a second one is made on the same
        // runtime.
        qxJSContext cx(runtime.get(), ObjectBase::ScriptErrorReporter, &owner);
        ASSERT_TRUE(cx.IsValid());
        EXPECT_EQ(0, cx.EvaluateScript("throw new Error('bad \"quote\"');", -1, "cpu\\load", 1, nullptr));
    }
    // The reporter must set the kind as well as the body; otherwise its array would be sent as a
    // quoted string.
    EXPECT_STREQ("JSON", owner.m_bodyKind.GetText());
    std::string body = owner.m_body.GetText();
    EXPECT_EQ(0u, body.find("[{\"Error\":\"")) << body;
    // The file name cpu\load is appended as the counter's name, and message and name are both
    // escaped, so the single backslash comes out doubled.
    EXPECT_NE(std::string::npos, body.find("bad \\\"quote\\\", Counter: cpu\\\\load\"}]")) << body;
    EXPECT_NE(std::string::npos, m_env.ReadLog().find("objectbase(")) << m_env.ReadLog();
    EXPECT_NE(std::string::npos, m_env.ReadLog().find("ErrMsg:Javascript Error at: ")) << m_env.ReadLog();

    // Without a file name nothing follows the message; without an owner only the log line.
    ObjectBase plain(nullptr, 0);
    // This context has no reporter of its own. It only carries the owner, and the reporter is
    // called by hand to control the report's contents.
    qxJSContext cx(runtime.get(), nullptr, &plain);
    qxJSErrorReport report{nullptr, 0};
    ObjectBase::ScriptErrorReporter(&cx, "line\nbreak", &report);
    EXPECT_STREQ("[{\"Error\":\"line\\nbreak\"}]", plain.m_body.GetText());
    // With no context there is no owner to fill; the call has to get by without one.
    ObjectBase::ScriptErrorReporter(nullptr, "no owner", &report);
}

}  // namespace
