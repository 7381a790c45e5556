/*
 * Drives qxHttpRequest over real loopback connections: a client sends raw bytes, the request
 * object parses them and answers, and the tests compare the parsed parts or the reply. Serve joins
 * the two ends: it passes the request and the result of reading to the test's handler and returns
 * an Exchange with that result and the reply. Tables of cases feed the parameterized tests for
 * parsing, limits, body caps, encodings and redaction. The log tests hand in two loggers that
 * write to a temporary directory and read the files afterwards. Compression, MIME types, dates and
 * redaction are also called directly, without a socket.
 */
#include "src/qxhttprequest.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "tests/src/loopback_util.h"

namespace {

using loopback::Exchange;
using loopback::HeaderOf;
using loopback::Serve;
using loopback::SplitReply;

using loopback::Inflate;

// The headers every reply carries: no sniffing, and a policy that lets pages run script, load
// anything and send forms only from the server's own origin (no inline script), framed only
// by its own pages.
const std::string kSecurity =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'self'\r\n";

// Text that compresses well, longer than one send piece.
std::string SampleText() {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "<p>line " + std::to_string(i % 37) + " of the page</p>\n";
    return s;
}

// Joins the parameters to "name=value|..." in the order the dictionary walks them, which is by
// key, with equal keys in the order they came. The iterator belongs to the caller, hence the
// delete. A null key reads as empty text.
std::string ParamsOf(qxHttpRequest& req) {
    std::string out;
    qxDictionaryIterator* it = req.NewParamIterator();
    for (qxDictionaryEntry* e = it->First(); e; e = it->Next()) {
        if (!out.empty()) out += "|";
        out += std::string(e->key ? e->key->GetText() : "") + "=" + static_cast<qxString*>(e->value)->GetText();
    }
    delete it;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing over a real socket: one table of raw requests.

struct ParseCase {
    const char* name;
    std::string request;
    // The number GetMethod gives: 1 for GET, 2 for POST, 0 for another method.
    int method;
    const char* path;
    const char* params;  // every parameter in key order, "name=value|..."
    const char* body;
};

class RequestParse : public testing::TestWithParam<ParseCase> {};

// The checks run inside the handler, while the request object exists. readResult is checked again
// afterwards, because a failed ASSERT leaves the lambda alone and not the test.
TEST_P(RequestParse, OverLoopback) {
    const ParseCase& c = GetParam();
    Exchange ex = Serve(c.request, [&](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(req.GetMethod(), c.method);
        EXPECT_STREQ(req.GetPath().GetText(), c.path);
        EXPECT_EQ(ParamsOf(req), c.params);
        EXPECT_EQ(std::string(req.GetBody().GetText(), req.GetBody().GetLength()), c.body);
    });
    EXPECT_EQ(ex.readResult, 1);
}

// The path is left as sent, while query and form values are decoded. Form values are trimmed,
// except password: "%20%20bob%20" becomes "bob", but "%20%20pw%20%20" keeps its four blanks. A
// body needs a valid Content-Length and is cut to it: 5 bytes of "a=1&b=2" leave "a=1&b", so b is
// empty. A negative or unreadable length drops the body without refusing the request. Body fields
// become parameters only with the form content type. The method goes by its first letters, without
// regard to case, so GETTER counts as GET.
const ParseCase kParseCases[] = {
    {"ThreeParams", "GET /index.html?a=1&b=&c HTTP/1.1\r\nHost: x\r\n\r\n", 1, "/index.html", "a=1|b=|c=", ""},
    {"DecodedBlanks", "GET /?name=a%20b+c HTTP/1.1\r\n\r\n", 1, "/", "name=a b c", ""},
    {"DuplicateNames", "GET /p?x=1&x=2 HTTP/1.1\r\n\r\n", 1, "/p", "x=1|x=2", ""},
    {"PathNotDecoded", "GET /a%20b.html HTTP/1.1\r\n\r\n", 1, "/a%20b.html", "", ""},
    {"FormTrimmedButPassword",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 41\r\n\r\n"
     "user=%20%20bob%20&password=%20%20pw%20%20",
     2, "/", "password=  pw  |user=bob", "user=%20%20bob%20&password=%20%20pw%20%20"},
    {"FormAfterQuery",
     "POST /x?_object=UserMgr HTTP/1.1\r\ncontent-type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n"
     "Content-Length: 11\r\n\r\n_action=Get",
     2, "/x", "_action=Get|_object=UserMgr", "_action=Get"},
    {"NoContentLengthNoBody",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2", 2, "/", "", ""},
    {"BodyCutToLength",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=1&b=2", 2, "/",
     "a=1|b=", "a=1&b"},
    {"NegativeLengthDropsBody", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd", 2, "/", "", ""},
    {"JunkLengthDropsBody", "POST / HTTP/1.1\r\nContent-Length: x12\r\n\r\nabcd", 2, "/", "", ""},
    {"OtherTypeNoParams", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1", 2, "/", "",
     "a=1"},
    {"LowerCaseGet", "get /g HTTP/1.1\r\n\r\n", 1, "/g", "", ""},
    {"GetPrefixCountsAsGet", "GETTER /g HTTP/1.1\r\n\r\n", 1, "/g", "", ""},
    {"PostPrefix", "POSTAL /g HTTP/1.1\r\n\r\n", 2, "/g", "", ""},
    {"OtherMethod", "PUT /g HTTP/1.1\r\n\r\n", 0, "/g", "", ""},
};

// The case's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RequestParse, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(HttpRequest, BodyKeepsBinaryBytes) {
    const char raw[] = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\0b\xff";
    // The length is given explicitly because a string built from the pointer alone would end at
    // the zero byte in the body. The -1 leaves out the literal's own terminator.
    const std::string request(raw, sizeof raw - 1);
    Serve(request, [](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(req.GetBody().GetLength(), 4u);
        EXPECT_EQ(std::string(req.GetBody().GetText(), 4), std::string("a\0b\xff", 4));
    });
}

TEST(HttpRequest, HeadersAndParamAccessors) {
    const std::string request =
        "GET /h?x=1&x=2 HTTP/1.1\r\nX-Test: one\r\nx-test: two\r\nNoColonHere\r\nCookie: a=1; SessionID=s\r\n\r\n";
    Serve(request, [](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        ASSERT_NE(req.GetHeader("X-TEST"), nullptr);
        // Of two headers with the same name, compared without case, GetHeader gives the first,
        // while CountKey sees both. A line without a colon is kept as a header with an empty
        // value.
        EXPECT_STREQ(req.GetHeader("x-Test")->GetText(), "one");
        EXPECT_EQ(req.GetHeaders()->CountKey("X-Test"), 2);
        ASSERT_NE(req.GetHeader("NoColonHere"), nullptr);
        EXPECT_STREQ(req.GetHeader("NoColonHere")->GetText(), "");
        EXPECT_EQ(req.GetHeader("Missing"), nullptr);
        EXPECT_STREQ(req.GetHeader("cookie")->GetText(), "a=1; SessionID=s");

        EXPECT_EQ(req.GetParamCount("X"), 2);
        EXPECT_STREQ(req.GetParam("x", 1)->GetText(), "2");
        // A missing name reads as empty text and is then present once.
        EXPECT_EQ(req.GetParamCount("_object"), 0);
        // GetParam adds the missing name, so its result can be used without a null check, but the
        // count rises from 0 to 1. Code that wants to know whether a parameter was sent must ask
        // GetParamCount first.
        qxString* missing = req.GetParam("_object");
        ASSERT_NE(missing, nullptr);
        EXPECT_STREQ(missing->GetText(), "");
        EXPECT_EQ(req.GetParamCount("_object"), 1);
        EXPECT_EQ(req.GetParam("_object"), missing);
        EXPECT_STREQ(req.GetMethodText().GetText(), "GET");
        EXPECT_STREQ(req.GetTarget().GetText(), "/h?x=1&x=2");
    });
}

TEST(HttpRequest, DispatchPassesArguments) {
    Serve("GET / HTTP/1.1\r\n\r\n", [](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        int seen = 0;
        // Dispatch hands the function the request, the number and the pointer, and returns what it
        // returns. The lambda captures nothing, so its state travels through user. Here 40 plus
        // method 1 gives 41.
        int result = req.Dispatch(
            [](qxHttpRequest* r, int arg, void* user) {
                *static_cast<int*>(user) = arg + r->GetMethod();
                return 7;
            },
            40, &seen);
        EXPECT_EQ(result, 7);
        EXPECT_EQ(seen, 41);
    });
}

// ---------------------------------------------------------------------------------------------
// Limits: every case is refused with 0 and the client sees the connection closed without a reply.

struct LimitCase {
    const char* name;
    std::function<qxHttpLimits()> limits;
    std::function<void(int fd)> client;  // writes (and may pause); the helper then reads until closed
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string HeadWithHeaders(int n) {
    std::string r = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
}

std::string FormPost(const std::string& body) {
    return "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

qxHttpLimits Defaults() { return qxHttpLimits(); }

qxHttpLimits Short() {
    qxHttpLimits l;
    // The pause between two pieces is what ends these cases: 300 ms without data is far below both
    // 5000 ms deadlines, so those are not reached.
    l.receiveTimeoutMs = 300;
    l.headTimeoutMs = 5000;
    l.bodyTimeoutMs = 5000;
    return l;
}

// Sends one byte at a time with a pause, so the server gets the text in many pieces. It stops at
// the first failed send, which is to be expected once the server has refused the request and
// closed the connection.
void Trickle(int fd, const std::string& bytes, int pauseMs) {
    for (char c : bytes) {
        if (!loopback::SendAll(fd, std::string(1, c))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// Several counts sit just beyond what CapsAreInclusive accepts: 201 headers against 200, and
// 10,000 times "a&" plus a last "a" makes 10,001 parameters against 10,000. The 20-digit
// Content-Length does not fit into 64 bits and must be refused instead of being read as some
// smaller number.
const LimitCase kLimitCases[] = {
    {"SilentClient", Short, [](int) {}},
    {"HeadStops", Short, [](int fd) { loopback::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"); }},
    {"PeerClosesInHead", Short,
     [](int fd) {
         loopback::SendAll(fd, "GET / HTTP/1.1\r\n");
         // Closes the sending half only: the server sees the end of the data inside the head,
         // while the client can still read and would notice a reply.
         shutdown(fd, SHUT_WR);
     }},
    {"HeadDeadline",
     [] {
         qxHttpLimits l;
         // The bytes come 40 ms apart, well inside the receive limit, but the 42 bytes of this
         // head need about 1.7 seconds, so the 300 ms deadline for the whole head is what ends it.
         // BodyDeadline does the same with 40 body bytes.
         l.receiveTimeoutMs = 5000;
         l.headTimeoutMs = 300;
         return l;
     },
     [](int fd) { Trickle(fd, "GET / HTTP/1.1\r\nHost: a-long-host-name\r\n\r\n", 40); }},
    {"TooManyPieces",
     [] {
         qxHttpLimits l;
         // The 18 bytes of the head are sent singly, 25 ms apart, where 3 pieces are allowed, so
         // the count runs out long before the head is complete.
         l.maxPieces = 3;
         return l;
     },
     [](int fd) { Trickle(fd, "GET / HTTP/1.1\r\n\r\n", 25); }},
    {"BodyStops", Short,
     [](int fd) { loopback::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"); }},
    {"BodyDeadline",
     [] {
         qxHttpLimits l;
         l.receiveTimeoutMs = 5000;
         l.bodyTimeoutMs = 300;
         return l;
     },
     [](int fd) {
         loopback::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\n");
         Trickle(fd, std::string(40, 'x'), 40);
     }},
    {"BodyTooLargeForPieces",
     [] {
         qxHttpLimits l;
         l.maxPieces = 2;
         return l;
     },
     [](int fd) { loopback::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\n"); }},
    {"HugeContentLength", Defaults,
     [](int fd) { loopback::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"); }},
    {"TooManyHeaders", Defaults, [](int fd) { loopback::SendAll(fd, HeadWithHeaders(201)); }},
    {"TooManyQueryParams", Defaults,
     [](int fd) { loopback::SendAll(fd, "GET /?" + Repeat("a&", 10000) + "a HTTP/1.1\r\n\r\n"); }},
    // Beyond the dictionary's 65,535 equal keys: refused by the cap, not wrapped.
    {"ManyEqualFormParams", Defaults, [](int fd) { loopback::SendAll(fd, FormPost(Repeat("a&", 70000))); }},
    {"QueryAndFormTogetherOverCap", Defaults,
     [](int fd) {
         // Neither part is over the cap alone. The query brings 5001 parameters and the form at
         // least 5000 more, so together they pass 10,000.
         std::string body = FormPost(Repeat("b=1&", 5000));
         body.replace(body.find("POST / "), 7, "POST /?" + Repeat("a&", 5000) + "a ");
         loopback::SendAll(fd, body);
     }},
    {"HeadTooLarge", Defaults,
     [](int fd) { loopback::SendAll(fd, "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"); }},
};

class RequestLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(RequestLimits, RefusedAndClosedWithoutReply) {
    const LimitCase& c = GetParam();
    std::string reply;
    // The request text is empty because the case's client function does the sending. ReadAll
    // returns when the server closes, so an empty reply shows both the close and the missing
    // answer.
    Exchange ex = Serve(
        "",
        [](qxHttpRequest&, int ok) {
            EXPECT_EQ(ok, 0);
            // the handler is not run for a refused request; the connection closes with the object
        },
        c.limits(), nullptr, nullptr, [&](int fd) {
            c.client(fd);
            reply = loopback::ReadAll(fd);
        });
    EXPECT_EQ(ex.readResult, 0);
    EXPECT_EQ(reply, "");
}

INSTANTIATE_TEST_SUITE_P(Table, RequestLimits, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// Body caps: decided after the head by the trust check (here: the header "X-Trust"), before any
// of the body is read. Over its cap a request gets the 413 although the client never sends the
// body; at the cap it is read.
struct BodyCapCase {
    const char* name;
    // Whether limits.isTrusted is set at all. Without it a request counts as trusted and gets the
    // larger cap.
    bool hook;
    const char* extraHeader;
    long long length;
    bool read;
};

// Decides from a header alone, since no body has been read when the check is asked.
int TrustedByHeader(qxHttpRequest& request) { return request.GetHeader("X-Trust") != nullptr; }

class BodyCaps : public testing::TestWithParam<BodyCapCase> {};

TEST_P(BodyCaps, RefusedBeforeTheBodyIsRead) {
    const BodyCapCase& c = GetParam();
    qxHttpLimits limits;
    // A trusted request may bring 100,000 bytes, an untrusted one 65,536; the table tries both the
    // cap itself and one byte more.
    limits.maxBodyBytes = 100000;
    limits.maxUntrustedBodyBytes = 65536;
    if (c.hook) limits.isTrusted = TrustedByHeader;
    const std::string head = "POST / HTTP/1.1\r\n" + std::string(c.extraHeader) +
                             "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    std::string reply;
    int tooLarge = -1;
    Exchange ex = Serve(
        "",
        [&](qxHttpRequest& req, int ok) {
            tooLarge = req.WasTooLarge();
            if (ok) {
                EXPECT_EQ(static_cast<long long>(req.GetBody().GetLength()), c.length);
            }
        },
        limits, nullptr, nullptr, [&](int fd) {
            loopback::SendAll(fd, head);
            // In a refused case the body is held back, so a server that tried to read it first
            // would wait for it instead of answering with the 413.
            if (c.read) loopback::SendAll(fd, std::string(static_cast<size_t>(c.length), 'b'));
            reply = loopback::ReadAll(fd);
        });
    EXPECT_EQ(ex.readResult, c.read ? 1 : 0);
    EXPECT_EQ(tooLarge, c.read ? 0 : 1);
    EXPECT_EQ(reply, c.read ? "" : "HTTP/1.1 413 Content Too Large\r\n" + kSecurity + "Content-Length: 0\r\n"
                                   "Connection: close\r\n\r\n");
}

const BodyCapCase kBodyCapCases[] = {
    {"UntrustedAtItsCap", true, "", 65536, true},
    {"UntrustedOverItsCap", true, "", 65537, false},
    {"UntrustedHugeAnnounced", true, "", 24000000, false},
    {"TrustedAtItsCap", true, "X-Trust: 1\r\n", 100000, true},
    {"TrustedOverItsCap", true, "X-Trust: 1\r\n", 100001, false},
    {"NoCheckMeansTrusted", false, "", 100000, true},
};

INSTANTIATE_TEST_SUITE_P(Table, BodyCaps, testing::ValuesIn(kBodyCapCases),
                         [](const testing::TestParamInfo<BodyCapCase>& i) { return std::string(i.param.name); });

// The admission check comes once the head is parsed: a refusal answers the 503 before any of
// the body is read, and the trust check is asked at most once, only when something needs it.
TEST(HttpRequest, AdmissionCheckAfterTheHead) {
    // Static so that the lambda below can count in it without a capture.
    static int trustAsked;
    struct Case {
        const char* name;
        int (*admit)(qxHttpRequest&);
        const char* extraHeader;
        int length;
        bool read;
        // How often the trust check is expected to run. With a body, the choice of the cap asks
        // once; when admitHead has already called IsTrusted the answer is kept, so the total stays
        // 1. With length 0 and no question from admitHead nothing asks.
        int trustAsks;
    } cases[] = {
        {"admitted without asking", [](qxHttpRequest&) { return 1; }, "", 0, true, 0},
        {"admitted, the body asks", [](qxHttpRequest&) { return 1; }, "", 10, true, 1},
        {"refused", [](qxHttpRequest&) { return 0; }, "", 10, false, 0},
        {"refused as untrusted", [](qxHttpRequest& r) { return r.IsTrusted(); }, "", 10, false, 1},
        {"trusted, asked once", [](qxHttpRequest& r) { return r.IsTrusted(); }, "X-Trust: 1\r\n", 10, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trustAsked = 0;
        qxHttpLimits limits;
        limits.isTrusted = [](qxHttpRequest& r) {
            ++trustAsked;
            return TrustedByHeader(r);
        };
        limits.admitHead = c.admit;
        std::string reply;
        int refused = -1;
        Exchange ex = Serve(
            "", [&](qxHttpRequest& req, int) { refused = req.WasRefused(); }, limits, nullptr, nullptr, [&](int fd) {
                loopback::SendAll(fd, "POST / HTTP/1.1\r\n" + std::string(c.extraHeader) +
                                          "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
                // The body follows only once the head was answered or not: a refusal comes first.
                if (c.read) loopback::SendAll(fd, std::string(static_cast<size_t>(c.length), 'b'));
                reply = loopback::ReadAll(fd);
            });
        EXPECT_EQ(ex.readResult, c.read ? 1 : 0);
        EXPECT_EQ(refused, c.read ? 0 : 1);
        EXPECT_EQ(reply, c.read ? "" : "HTTP/1.0 503 Service Unavailable\r\n" + kSecurity + "\r\n");
        EXPECT_EQ(trustAsked, c.trustAsks);
    }
}

TEST(HttpRequest, CapsAreInclusive) {
    // 200 headers are still accepted; below, 9999 times "a&" and a last "a" give exactly 10,000
    // parameters. Together with the refused 201 and 10,001 above, this fixes both caps to the
    // exact number.
    Exchange a = Serve(HeadWithHeaders(200), nullptr);
    EXPECT_EQ(a.readResult, 1);
    Serve(FormPost(Repeat("a&", 9999) + "a"), [](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(req.GetParamCount("a"), 10000);
        EXPECT_EQ(req.GetParams()->Count(), 10000);
    });
}

TEST(HttpRequest, HeadInManyPiecesWithinLimit) {
    qxHttpLimits l;
    // The 19 bytes of the head arrive singly, far fewer than 6000 pieces. A zero time-out switches
    // that limit off, so slow sending alone is no reason to refuse.
    l.maxPieces = 6000;
    l.receiveTimeoutMs = 0;  // no limits at all
    l.headTimeoutMs = 0;
    l.bodyTimeoutMs = 0;
    Exchange ex = Serve("", [](qxHttpRequest& req, int ok) { EXPECT_EQ(ok, 1); }, l, nullptr, nullptr, [](int fd) {
        Trickle(fd, "GET /t HTTP/1.1\r\n\r\n", 2);
        loopback::ReadAll(fd);
    });
    EXPECT_EQ(ex.readResult, 1);
}

// ---------------------------------------------------------------------------------------------
// Replies

struct EncodingCase {
    const char* name;
    const char* acceptEncoding;  // null: no header
    const char* expected;        // "" for none
};

class ReplyEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(ReplyEncoding, ChosenFromAcceptEncoding) {
    const EncodingCase& c = GetParam();
    const std::string text = SampleText();
    std::string request = "GET /x.html HTTP/1.1\r\n";
    if (c.acceptEncoding) request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
    request += "\r\n";
    Exchange ex = Serve(request, [&](qxHttpRequest& req, int ok) {
        ASSERT_EQ(ok, 1);
        // The last two arguments are the cacheable flag and the modification time; the time comes
        // back in Last-Modified and as the first half of the ETag.
        req.SendResponse(text.data(), static_cast<int>(text.size()), "text/html", nullptr, 1, 1700000000);
    });
    std::string head, body;
    SplitReply(ex.reply, head, body);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(HeaderOf(head, "Content-Encoding"), c.expected);
    EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(body.size()));
    // The ETag always names the uncompressed length.
    EXPECT_EQ(HeaderOf(head, "ETag"), "1700000000_" + std::to_string(text.size()));
    EXPECT_EQ(HeaderOf(head, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    std::string plain = body;
    // In zlib's window-bits convention 31 is 15 plus 16 for a gzip wrapper, and plain 15 expects
    // the zlib wrapper, which HTTP calls deflate.
    if (std::string(c.expected) == "gzip") plain = Inflate(body, 31);
    if (std::string(c.expected) == "deflate") plain = Inflate(body, 15);
    EXPECT_EQ(plain, text);
}

// gzip is preferred wherever it stands in the list. Names are compared whole, with blanks cut and
// without regard to case, so "gzip;q=1.0" is not taken as gzip and the deflate beside it is
// chosen. Without a known name the reply goes out uncompressed.
const EncodingCase kEncodingCases[] = {
    {"None", nullptr, ""},
    {"Gzip", "gzip", "gzip"},
    {"DeflateThenGzipGivesGzip", "deflate, gzip", "gzip"},
    {"QValueOnGzipGivesDeflate", "gzip;q=1.0, deflate", "deflate"},
    {"CaseAndBlanks", "  DEFLATE ,br", "deflate"},
    {"Unknown", "br, identity", ""},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ReplyEncoding, testing::ValuesIn(kEncodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& i) { return std::string(i.param.name); });

TEST(HttpReply, HeadersInOrderAndCharsetOnlyForText) {
    Exchange html = Serve("GET / HTTP/1.1\r\n\r\n", [](qxHttpRequest& req, int) {
        req.SendResponse("<b>hi</b>", 9, "text/html", "Set-Cookie: SessionID=abc; path=/\r\n", 0, 0);
    });
    // The whole reply is compared, which fixes the order of the headers. The extra header is
    // inserted as given, so the caller must end it with CR LF.
    EXPECT_EQ(html.reply,
              "HTTP/1.1 200 OK\r\n" + kSecurity + "Cache-Control: no-cache\r\nPragma: no-cache\r\n"
              "Expires: 0\r\nContent-Length: 9\r\nSet-Cookie: SessionID=abc; path=/\r\n"
              "Content-type: text/html; charset=utf-8\r\n\r\n<b>hi</b>");
    Exchange png = Serve("GET / HTTP/1.1\r\n\r\n",
                       [](qxHttpRequest& req, int) { req.SendResponse("\x89PNG", 4, "image/png", "", 0, 0); });
    EXPECT_NE(png.reply.find("\r\nContent-type: image/png\r\n\r\n\x89PNG"), std::string::npos) << png.reply;
}

TEST(HttpReply, EmptyBodyAndIncompressibleBodyGoOutPlain) {
    Exchange empty = Serve("GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
                         [](qxHttpRequest& req, int) { req.SendResponse("", 0, "text/plain", nullptr, 0, 0); });
    EXPECT_EQ(empty.reply.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(empty.reply.find("Content-Length: 0\r\n"), std::string::npos);
    // Three bytes never shrink: gzip would not fit into a buffer of the body's length.
    Exchange tiny = Serve("GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
                        [](qxHttpRequest& req, int) { req.SendResponse("abc", 3, "text/plain", nullptr, 1, 5); });
    std::string head, body;
    SplitReply(tiny.reply, head, body);
    // A gzip header and trailer alone take 18 bytes, more than the whole body, so the reply falls
    // back to plain text although the client accepts gzip.
    EXPECT_EQ(HeaderOf(head, "Content-Encoding"), "");
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(HeaderOf(head, "ETag"), "5_3");
}

TEST(HttpReply, CacheableHeaders) {
    Exchange ex = Serve("GET / HTTP/1.1\r\n\r\n",
                      [](qxHttpRequest& req, int) { req.SendResponse("x", 1, "text/css", nullptr, 1, 86400); });
    std::string head, body;
    SplitReply(ex.reply, head, body);
    EXPECT_EQ(HeaderOf(head, "Cache-Control"), "max-age=3600, must-revalidate");
    EXPECT_EQ(HeaderOf(head, "Last-Modified"), "Fri, 02 Jan 1970 00:00:00 GMT");
    // Expires depends on the time of the test, so its form is checked: an HTTP date such as "Fri,
    // 02 Jan 1970 00:00:00 GMT" is 29 characters long, with " GMT" from index 25.
    std::string expires = HeaderOf(head, "Expires");
    ASSERT_EQ(expires.size(), 29u) << expires;
    EXPECT_EQ(expires.substr(25), " GMT");
    EXPECT_EQ(HeaderOf(head, "Content-type"), "text/css; charset=utf-8");
}

TEST(HttpReply, StatusResponse) {
    Exchange ex = Serve("GET / HTTP/1.1\r\nAccept-Encoding:  gzip , deflate\r\n\r\n",
                      [](qxHttpRequest& req, int) { req.SendStatusResponse("304 Not Modified"); });
    // The start can be compared up to "Expires: " only, since the date after it depends on the
    // clock; the next check takes the end. Content-Encoding gives the choice made from the
    // request's header, although no body follows.
    EXPECT_EQ(ex.reply.rfind("HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n" + kSecurity +
                             "Cache-Control: max-age=3600, must-revalidate\r\nExpires: ",
                             0),
              0u)
        << ex.reply;
    EXPECT_EQ(ex.reply.substr(ex.reply.size() - 8), " GMT\r\n\r\n");
    EXPECT_EQ(ex.reply.find("Content-Length"), std::string::npos);

    Exchange none = Serve("GET / HTTP/1.1\r\n\r\n",
                        [](qxHttpRequest& req, int) { req.SendStatusResponse("404 Not Found"); });
    EXPECT_EQ(none.reply.rfind("HTTP/1.1 404 Not Found\r\n" + kSecurity + "Cache-Control: ", 0), 0u)
        << none.reply;
}

TEST(HttpReply, StatusResponseNeverEchoesALineBreak) {
    // Header lines end at CR LF only, so a bare LF stays inside the value.
    Exchange ex = Serve("GET / HTTP/1.1\r\nAccept-Encoding: gzip\nSet-Cookie: evil=1\r\n\r\n",
                      [](qxHttpRequest& req, int) { req.SendStatusResponse("304 Not Modified"); });
    // The header value is "gzip", a line feed and the rest, which is not equal to "gzip". No
    // encoding is chosen, so neither a Content-Encoding header nor the text after the line feed
    // may appear in the reply.
    EXPECT_EQ(ex.reply.find("evil"), std::string::npos) << ex.reply;
    EXPECT_EQ(ex.reply.find("Content-Encoding"), std::string::npos);
}

TEST(HttpReply, LargeBodyArrivesWhole) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The multiplication spreads the index over the byte values, so a piece lost, repeated or sent
    // in the wrong place would break the comparison. The 17 extra bytes keep the size off a round
    // block size.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    Exchange ex = Serve("GET / HTTP/1.1\r\n\r\n", [&](qxHttpRequest& req, int) {
        EXPECT_EQ(req.SendBytes(big.data(), static_cast<int>(big.size())), 1);
        EXPECT_EQ(req.SendBytes(big.data(), 0), 1);
    });
    EXPECT_EQ(ex.reply, big);
}

TEST(HttpReply, SendToClosedPeerFails) {
    loopback::Listener listener;
    ASSERT_TRUE(listener.Ok());
    int fd = loopback::Connect(listener.Port());
    ASSERT_GE(fd, 0);
    qxHttpRequest req(listener.AcceptOne(), nullptr, nullptr, nullptr, 0);
    close(fd);
    std::string big(1 << 20, 'x');
    int result = 1;
    // The first sends may still succeed, because the kernel buffers data before it learns that the
    // peer is gone. Repeating 1 MiB up to 50 times gives the failure time to show.
    for (int i = 0; i < 50 && result; ++i) result = req.SendBytes(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(result, 0);
}

TEST(HttpReply, FileResponseUsesReadyCopies) {
    const std::string text = SampleText();
    // The entry is built once with the text, its time 1234 and both compressed copies, and the
    // three replies below are sent from it. The ETag is therefore the same for all of them.
    auto entry = qxMakeResourceEntry("page.html", text.data(), text.size(), 1234);
    ASSERT_TRUE(entry->Compressed().hasGzip);
    ASSERT_TRUE(entry->Compressed().hasDeflate);
    for (const char* enc : {"gzip", "deflate", ""}) {
        Exchange ex = Serve(std::string("GET / HTTP/1.1\r\nAccept-Encoding: ") + enc + "\r\n\r\n",
                          [&](qxHttpRequest& req, int) { req.SendFileResponse(*entry, "text/html", nullptr, 1); });
        std::string head, body;
        SplitReply(ex.reply, head, body);
        EXPECT_EQ(HeaderOf(head, "ETag"), "1234_" + std::to_string(text.size()));
        EXPECT_EQ(HeaderOf(head, "Content-Encoding"), enc);
        std::string plain = std::string(enc) == "gzip" ? Inflate(body, 31)
                            : std::string(enc) == "deflate" ? Inflate(body, 15)
                                                            : body;
        EXPECT_EQ(plain, text) << enc;
    }
}

TEST(HttpReply, CompressModes) {
    const std::string text = SampleText();
    std::vector<char> out(text.size());
    // The return value is the number of bytes written, and the last argument chooses gzip (1) or
    // deflate (0). If the output does not fit into the given room the result is -1, as with 10
    // bytes below.
    int g = qxHttpRequest::Compress(text.data(), static_cast<int>(text.size()), out.data(),
                                    static_cast<int>(out.size()), 1);
    ASSERT_GT(g, 0);
    EXPECT_EQ(Inflate(std::string(out.data(), static_cast<size_t>(g)), 31), text);
    int d = qxHttpRequest::Compress(text.data(), static_cast<int>(text.size()), out.data(),
                                    static_cast<int>(out.size()), 0);
    ASSERT_GT(d, 0);
    EXPECT_EQ(Inflate(std::string(out.data(), static_cast<size_t>(d)), 15), text);
    EXPECT_EQ(qxHttpRequest::Compress(text.data(), static_cast<int>(text.size()), out.data(), 10, 1), -1);
}

TEST(HttpReply, MimeTypesAndDownloads) {
    // The extension is looked up with its dot and without regard to case. An unknown one gives a
    // null pointer, so callers must be ready for it.
    EXPECT_STREQ(GetMimeType(".JS"), "application/x-javascript");
    EXPECT_STREQ(GetMimeType(".htm"), "text/html");
    EXPECT_STREQ(GetMimeType(".woff"), "application/x-font-woff");
    EXPECT_STREQ(GetMimeType(".eot"), "application/vnd.ms-fontobject");
    EXPECT_EQ(GetMimeType(".json"), nullptr);
    EXPECT_EQ(GetMimeType("js"), nullptr);
    EXPECT_STREQ(GetContentDisposition(".CSV"), "Content-Disposition: attachment;");
    EXPECT_STREQ(GetContentDisposition(".txt"), "Content-Disposition: attachment;");
    EXPECT_EQ(GetContentDisposition(".html"), nullptr);
}

TEST(HttpReply, HttpDateIsEnglishAndGmt) {
    qxString s;
    FormatHttpDate(0, s);
    EXPECT_STREQ(s.GetText(), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so a time cut to that type
    // on the way would give a wrong date.
    FormatHttpDate(4102444800LL, s);  // beyond 32 bits
    EXPECT_STREQ(s.GetText(), "Fri, 01 Jan 2100 00:00:00 GMT");
}

// ---------------------------------------------------------------------------------------------
// A real HTTP client (libcurl) against the request object.

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // libcurl takes a return value other than the number of bytes it offered as an error and ends
    // the transfer.
    return size * n;
}

TEST(HttpRequest, CurlClient) {
    loopback::Listener listener;
    ASSERT_TRUE(listener.Ok());
    const std::string text = SampleText();
    std::string seenPath, seenParams, body;
    long status = 0;
    // The server thread takes exactly two connections, one after the other, to match the two
    // requests below. The strings it fills are read after join, so they need no lock.
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            // Declared inside the loop so that its destructor closes the connection before the
            // next one is accepted.
            qxHttpRequest req(listener.AcceptOne(), nullptr, nullptr, nullptr, 0);
            if (!req.ReadRequest()) continue;
            seenPath += req.GetPath().GetText();
            seenParams += ParamsOf(req) + ";";
            req.SendResponse(text.data(), static_cast<int>(text.size()), "text/html", nullptr, 1, 42);
        }
    });
    std::string url = "http://127.0.0.1:" + std::to_string(listener.Port());
    for (int i = 0; i < 2; ++i) {
        CURL* curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        std::string got;
        std::string u = url + (i == 0 ? "/mlogin.html?name=a%20b+c" : "/post");
        curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Setting the fields turns the request into a form POST. libcurl does not copy the text,
        // which a literal allows because it outlives the transfer.
        if (i == 1) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "username=admin&password=%20x%20");
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(got, text);  // decoded by curl from gzip
        curl_easy_cleanup(curl);
    }
    server.join();
    EXPECT_EQ(seenPath, "/mlogin.html/post");
    EXPECT_EQ(seenParams, "name=a b c;password= x |username=admin;");
}

// ---------------------------------------------------------------------------------------------
// Raw logs: whole requests and replies, secrets replaced.

class RawLogs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/qxhttp_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_request.SetPath((m_dir + "/Qorval_Request.log").c_str());
        m_response.SetPath((m_dir + "/Qorval_Response.log").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Read(const char* leaf) {
        std::ifstream in(m_dir + "/" + leaf, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_dir;
    qxLogger m_request{"Request"};
    qxLogger m_response{"Response"};
};

TEST_F(RawLogs, LoginPostIsRedacted) {
    const std::string body = "username=admin&password=S3cret%21&_object=Login&_action=Login";
    const std::string request =
        "POST /login?token=QTOK HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: SessionID=abcdef0123; other=1\r\n"
        "X-QORVAL-TOKEN: tok-123\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    Serve(request,
        [](qxHttpRequest& req, int ok) {
            ASSERT_EQ(ok, 1);
            // Masking concerns the log text alone: the request object still hands out the real
            // value.
            EXPECT_STREQ(req.GetParam("password")->GetText(), "S3cret!");
            const char reply[] = "[{\"Status\" : \"SUCCESS\", \"token\" : \"RTOK\", \"Name\" : \"admin\"}]";
            req.SendResponse(reply, static_cast<int>(sizeof reply - 1), "text/plain",
                             "Set-Cookie: SessionID=fedcba9876; Max-Age=2592000;path=/;httponly\r\n", 0, 0);
        },
        qxHttpLimits(), &m_request, &m_response);
    std::string in = Read("Qorval_Request.log");
    std::string out = Read("Qorval_Response.log");
    for (const char* secret : {"S3cret", "abcdef0123", "tok-123", "QTOK"}) EXPECT_EQ(in.find(secret), std::string::npos) << secret;
    for (const char* secret : {"fedcba9876", "RTOK"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_NE(in.find("password=***&_object=Login"), std::string::npos) << in;
    EXPECT_NE(in.find("username=admin"), std::string::npos);
    EXPECT_NE(in.find("Cookie: ***\r\n"), std::string::npos);
    EXPECT_NE(in.find("X-QORVAL-TOKEN: ***\r\n"), std::string::npos);
    EXPECT_NE(in.find("POST /login?token=*** HTTP/1.1"), std::string::npos);
    EXPECT_NE(out.find("Set-Cookie: ***\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"token\" : \"***\""), std::string::npos);
    EXPECT_NE(out.find("\"Name\" : \"admin\""), std::string::npos);
    // One copy each, followed by a line feed.
    EXPECT_EQ(in.rfind("POST /login", 0), 0u);
    EXPECT_EQ(in.back(), '\n');
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
    for (const char* leaf : {"/Qorval_Request.log", "/Qorval_Response.log"}) {
        struct stat st;
        ASSERT_EQ(stat((m_dir + leaf).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << leaf;
    }
}

TEST_F(RawLogs, OffMeansNothingWritten) {
    loopback::Listener listener;
    ASSERT_TRUE(listener.Ok());
    int fd = loopback::Connect(listener.Port());
    loopback::SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    {
        // The loggers are passed, but the last argument is 0, and no log is expected. The block
        // ends the object before the files are looked for, so writes made on destruction would be
        // noticed.
        qxHttpRequest req(listener.AcceptOne(), nullptr, &m_request, &m_response, 0);
        ASSERT_EQ(req.ReadRequest(), 1);
        req.SendResponse("x", 1, "text/plain", nullptr, 0, 0);
    }
    close(fd);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/Qorval_Request.log"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/Qorval_Response.log"));
}

TEST_F(RawLogs, RefusedRequestIsStillLogged) {
    qxHttpLimits l;
    l.receiveTimeoutMs = 200;
    // The head has no line end, so the 200 ms limit refuses it. What had arrived by then is
    // logged, masked and closed with a line feed.
    Serve("GET /?password=half", nullptr, l, &m_request, &m_response);
    std::string in = Read("Qorval_Request.log");
    EXPECT_EQ(in, "GET /?password=***\n");
}

// A long body: its first 64 KiB are logged (secrets masked) and a line gives its length.
TEST_F(RawLogs, LongBodyIsCutWithItsLength) {
    // The secret lies within the first 25 bytes and so inside the logged part. The body has 31 +
    // 100,000 = 100,031 bytes, and that is the number the note must give, not the 65,536 logged.
    const std::string body = "passphrase_tunnel=Hidden1&data=" + std::string(100000, 'd');
    Serve(FormPost(body), [](qxHttpRequest&, int ok) { EXPECT_EQ(ok, 1); }, qxHttpLimits(), &m_request, &m_response);
    const std::string in = Read("Qorval_Request.log");
    const std::string head = FormPost("").substr(0, FormPost("").size() - 4);
    const std::string note = "[body of " + std::to_string(body.size()) + " bytes, the first 65536 logged]\n";
    ASSERT_GT(in.size(), note.size());
    EXPECT_EQ(in.substr(in.size() - note.size()), note);
    EXPECT_EQ(in.find("Hidden1"), std::string::npos);
    EXPECT_NE(in.find("passphrase_tunnel=***&data=ddd"), std::string::npos);
    // head, blank line, the body's first 65536 bytes (the mask shortens it), line feed, note
    const size_t masked = std::string("Hidden1").size() - 3;
    EXPECT_EQ(in.size(), in.find("\r\n\r\n") + 4 + 65536 - masked + 1 + note.size()) << head;
}

// ---------------------------------------------------------------------------------------------
// The redaction itself.

struct RedactCase {
    const char* name;
    std::string input;
    std::string expected;
};

class Redact : public testing::TestWithParam<RedactCase> {};

TEST_P(Redact, Table) {
    qxString out;
    qxRedactHttpText(GetParam().input.data(), GetParam().input.size(), out);
    EXPECT_EQ(std::string(out.GetText(), out.GetLength()), GetParam().expected);
}

// Names are decoded before they are compared, yet the output keeps their spelling: pass%77ord=b
// becomes pass%77ord=***. In JSON an escaped quote does not end a value, a number becomes a bare
// ***, and a string cut off before its closing quote is masked to the end. After a head, form
// fields in a body are masked only with the form content type; text without a head is handled like
// form data, and a compressed body is left alone. detailsShown stays although details is masked.
const RedactCase kRedactCases[] = {
    {"PlainRequestUnchanged", "GET /mindex.html HTTP/1.1\r\nHost: h\r\n\r\n", "GET /mindex.html HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"QueryNames", "GET /?_user=a&_password=b&apiKey=c&x=d HTTP/1.1\r\n\r\n",
     "GET /?_user=a&_password=***&apiKey=***&x=d HTTP/1.1\r\n\r\n"},
    {"EncodedNameStillFound", "GET /?pass%77ord=b HTTP/1.1\r\n\r\n", "GET /?pass%77ord=*** HTTP/1.1\r\n\r\n"},
    {"HeaderNames",
     "POST / HTTP/1.1\r\nAuthorization: Basic YTpi\r\nX-Api-Key: k\r\nset-cookie: a=b\r\nAccept: */*\r\n\r\n",
     "POST / HTTP/1.1\r\nAuthorization: ***\r\nX-Api-Key: ***\r\nset-cookie: ***\r\nAccept: */*\r\n\r\n"},
    {"JsonValues", "HTTP/1.1 200 OK\r\n\r\n{\"Password\":\"p\\\"q\",\"n\":1,\"secretKey\": 12, \"ok\":\"v\"}",
     "HTTP/1.1 200 OK\r\n\r\n{\"Password\":\"***\",\"n\":1,\"secretKey\": ***, \"ok\":\"v\"}"},
    {"FormOnlyWithFormType", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\npassword=x",
     "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\npassword=x"},
    {"PieceWithoutHead", "&password=abc&token=t&x=1", "&password=***&token=***&x=1"},
    {"CompressedBodyUntouched", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\"token\":\"x\"",
     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\"token\":\"x\""},
    {"UnterminatedJsonString", "{\"token\":\"abc", "{\"token\":\"***"},
    {"PassphrasesAndKeysInQuery",
     "GET /?passphrase_tunnel=a&passphrase_system=b&Key_Passphrase=c&private_key=d&name=e HTTP/1.1\r\n\r\n",
     "GET /?passphrase_tunnel=***&passphrase_system=***&Key_Passphrase=***&private_key=***&name=e HTTP/1.1\r\n\r\n"},
    {"PassphrasesInFormBody",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nhost=h&passphrase_system=p%20q",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nhost=h&passphrase_system=***"},
    {"PassphraseInJson", "POST / HTTP/1.1\r\n\r\n{\"passphrase_tunnel\":\"p\"}",
     "POST / HTTP/1.1\r\n\r\n{\"passphrase_tunnel\":\"***\"}"},
    // Channel settings: webhook URLs, rule texts with URLs or keys, communities; the names and
    // targets around them stay readable.
    {"ChannelSecretsInFormBody",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
     "slack_webhookurl=http%3A%2F%2Fh%2Fhook&slack_channel=ops&ruleName=ops&slackDetails=ops%7Chttp%3A%2F%2Fh%7CAll&"
     "Details=k2%7CAll&snmp_community=public2&snmp_target=127.0.0.1",
     "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
     "slack_webhookurl=***&slack_channel=ops&ruleName=ops&slackDetails=***&"
     "Details=***&snmp_community=***&snmp_target=127.0.0.1"},
    {"ChannelSecretsInQuery", "GET /?SNMP_Community=c&details=k%7CAll&detailsShown=1 HTTP/1.1\r\n\r\n",
     "GET /?SNMP_Community=***&details=***&detailsShown=1 HTTP/1.1\r\n\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Redact, testing::ValuesIn(kRedactCases),
                         [](const testing::TestParamInfo<RedactCase>& i) { return std::string(i.param.name); });

}  // namespace
