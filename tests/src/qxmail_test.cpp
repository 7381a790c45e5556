// qxMail: the message it builds (headers, encoded words, the two quoted-printable parts) and
// its delivery to the SMTP sink over plain SMTP, STARTTLS and implicit TLS, with and without
// a login; certificate checks; and the warning for a login that had to go out in clear.
#include "src/qxmail.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/qxbase64.h"
#include "src/qxlogger.h"
#include "tests/common/ports.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// GoogleTest runs SetUp before the first test and TearDown after the last, so libcurl's global
// state is ready before a qxMail is used and is not set up while a server thread is running. The
// framework takes ownership of the registered object and deletes it, which is why there is no
// delete for the new below.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};
::testing::Environment* const g_curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// ------------------------------------------------------------------ a small MIME reader

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cast to unsigned char matters for UTF-8 text: a byte such as 0xC3 is negative where char is
// signed, and tolower() is undefined for negative values other than EOF.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits "headers CRLF CRLF body"; folded header lines are joined (the CRLF removed).
void SplitMessage(const std::string& text, Headers* headers, std::string* body) {
    // Without an empty line, end is npos: substr(0, npos) then takes the whole text as headers and
    // the body comes out empty.
    const size_t end = text.find("\r\n\r\n");
    const std::string head = text.substr(0, end);
    *body = end == std::string::npos ? "" : text.substr(end + 4);
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        // The leading blank of a continuation is kept, so "Subject: a", CRLF, " b" gives the value
        // "a b". A blank-led line with no header before it has nothing to join and falls through
        // to be stored as a header of its own.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers->empty()) {
            headers->back().second += line;
            continue;
        }
        // A line without a colon is stored with the whole line as its name and an empty value, so
        // it still shows up when a test compares the list of names.
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
        headers->emplace_back(line.substr(0, colon), value);
    }
}

// Names are compared without regard to case and the values come back in message order. A missing
// header gives an empty vector, which is how tests check that a header is absent.
std::vector<std::string> All(const Headers& headers, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : headers)
        if (Lower(h.first) == Lower(name)) out.push_back(h.second);
    return out;
}

// Requires the header to occur exactly once, so a duplicate fails as well as a missing one.
// EXPECT_EQ does not stop the test: the caller goes on with the first value, or with an empty
// string.
std::string One(const Headers& headers, const std::string& name) {
    const std::vector<std::string> all = All(headers, name);
    EXPECT_EQ(1u, all.size()) << name;
    return all.empty() ? "" : all[0];
}

// Turns "=3D" into "=", removes soft breaks and copies the rest. It is written apart from the
// encoder, so a round trip through it does not depend on qxMail's own idea of the format.
std::string QuotedPrintableDecode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out += in[i];
        } else if (in.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;  // soft line break
        } else if (i + 2 < in.size()) {
            // std::stoi throws when the text after "=" does not start with a hex digit, which
            // fails the test. An "=" with fewer than two characters after it fits neither branch
            // and is dropped.
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Every RFC 2047 word of a header value decoded and joined (blanks between words dropped);
// plain text kept as it is.
std::string DecodeWords(const std::string& value) {
    // Blanks are held back until the next token is known, because they count between plain texts
    // or beside one, but not between two encoded words. Blanks at the very end have no token after
    // them and are lost, so inputs compared through this function should not end in one.
    std::string out, pendingBlank;
    size_t pos = 0;
    bool lastWasWord = false;
    while (pos < value.size()) {
        if (value[pos] == ' ' || value[pos] == '\t') {
            pendingBlank += value[pos++];
            continue;
        }
        size_t end = value.find_first_of(" \t", pos);
        if (end == std::string::npos) end = value.size();
        const std::string token = value.substr(pos, end - pos);
        const std::string prefix = "=?utf-8?B?";
        // The prefix is 10 characters and the closing "?=" is 2, so a word needs at least 13: one
        // with an empty payload is treated as plain text. The charset and encoding letter match in
        // either case, while the token itself is left alone because base64 is case-sensitive.
        const bool word = token.size() > prefix.size() + 2 && Lower(token.substr(0, prefix.size())) == Lower(prefix) &&
                          token.compare(token.size() - 2, 2, "?=") == 0;
        if (!(word && lastWasWord)) out += pendingBlank;
        pendingBlank.clear();
        if (word) {
            qxString decoded;
            const std::string b64 = token.substr(prefix.size(), token.size() - prefix.size() - 2);
            Base64DecodeText(b64.data(), b64.size(), decoded);
            out.append(decoded.GetText(), decoded.GetLength());
        } else {
            out += token;
        }
        // Updated per token and not per blank, so a run of several blanks between two words is
        // still recognised as a separator to drop.
        lastWasWord = word;
        pos = end;
    }
    return out;
}

struct Part {
    Headers headers;
    std::string body;  // as transferred
};

// Gives the parts in message order, each with its headers and its still encoded body. A
// Content-Type without a quoted boundary gives an empty list, so callers assert the number of
// parts before they index into it.
std::vector<Part> MultipartParts(const Headers& headers, const std::string& body) {
    std::vector<Part> parts;
    const std::string type = One(headers, "Content-Type");
    const size_t at = type.find("boundary=\"");
    if (at == std::string::npos) return parts;
    // The 10 is the length of boundary=" including its quote; the value runs to the next quote.
    // The two dashes put in front make it the delimiter as it stands in the body.
    const std::string boundary = "--" + type.substr(at + 10, type.find('"', at + 10) - (at + 10));
    // The first delimiter is searched without a CRLF before it, since it may be the very start of
    // the body. The later ones are searched with the CRLF, which belongs to the delimiter and must
    // not be counted as part of the body.
    size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        // Two more dashes after the boundary mark the end of the multipart, not the start of
        // another part.
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF after the delimiter
        size_t next = body.find("\r\n" + boundary, pos);
        // A part with no delimiter after it is incomplete and is left out, so a cut-off message
        // shows up as a wrong number of parts.
        if (next == std::string::npos) break;
        Part part;
        SplitMessage(body.substr(pos, next - pos), &part.headers, &part.body);
        parts.push_back(part);
        // Skips the CRLF so that pos is on the delimiter again, as the top of the loop expects.
        pos = next + 2;
    }
    return parts;
}

// ------------------------------------------------------------------ the sink's mail files

struct SinkMail {
    Headers envelope;  // X-Sink-* lines
    Headers headers;   // the message's own
    std::string body;
};

// The sink's file for the message sent to `recipient`, once it is there.
bool FindMail(const std::string& recipient, SinkMail* mail) {
    const std::string dir = Peer("SMTP_MAIL_DIR");
    // The closing CRLF makes the whole address match, so a recipient that is the beginning of a
    // longer one is not mistaken for it. A mail with several recipients has a line for each and is
    // found by any of them.
    const std::string needle = "X-Sink-Rcpt-To: " + recipient + "\r\n";
    // Looks through the directory once and does not wait, so it is called after SendMail() has
    // returned.
    for (const std::string& name : qvtest::ListDir(dir)) {
        if (name.empty() || name[0] == '.') continue;
        const std::string text = qvtest::ReadFile(dir + "/" + name);
        if (text.find(needle) == std::string::npos) continue;
        // The envelope block ends where the message's first header begins.
        size_t pos = 0;
        // The sink's lines are stripped off by their prefix first, so the message's own headers
        // can be checked without them. What is left from pos on is the message as it was received.
        while (text.compare(pos, 7, "X-Sink-") == 0) {
            const size_t eol = text.find("\r\n", pos);
            const std::string line = text.substr(pos, eol - pos);
            const size_t colon = line.find(": ");
            mail->envelope.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
            pos = eol + 2;
        }
        SplitMessage(text.substr(pos), &mail->headers, &mail->body);
        return true;
    }
    return false;
}

// FindMail() goes by recipient across the sink's whole directory, so a test needs an address that
// no other mail there uses.
std::string Unique(const char* what) { return qvtest::UniqueName(what) + "@qorval.test"; }

std::vector<std::string> SplitAddressHeader(const std::string& value) {
    std::vector<std::string> out;
    size_t pos = 0;
    // With no comma left, comma becomes value.size() and pos ends up one past it, which stops the
    // loop. Empty entries are dropped: "a@x, ,b@y," gives a@x and b@y.
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string a = value.substr(pos, comma - pos);
        while (!a.empty() && (a[0] == ' ' || a[0] == '\t')) a.erase(0, 1);
        while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
        if (!a.empty()) out.push_back(a);
        pos = comma + 1;
    }
    return out;
}

// ------------------------------------------------------------------ fixtures

class MailTest : public ::testing::Test {
protected:
    void SetUp() override { m_log.SetPath((m_dir.path + "/mail.log").c_str()); }
    std::string LogText() const { return qvtest::ReadFile(m_dir.path + "/mail.log"); }
    static int Count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the logger goes before the directory that holds
    // its log file. Keep m_dir declared first.
    qvtest::TempDir m_dir{"qv-mail"};
    qxLogger m_log{"Qorval"};
};

// Holds what the two layers have to escape: "=" is special in quoted-printable, and a line
// starting with a dot must be doubled by the SMTP client so that it is not taken for the end of
// the data.
const char kText[] = "Disk space on db1 is low.\r\nFree: 5 % = 12 GB\r\n.a line starting with a dot\r\n";
// The literal is split before the "e" because a hex escape takes as many hex digits as follow:
// "\x9fe" would be read as one character code that is out of range. The same goes for the subject
// below.
const char kHtml[] = "<p>Disk space on <b>db1</b> is low: Gr\xc3\xb6\xc3\x9f" "e 5 %</p>";
const char kSubject[] = "Speicherplatz knapp \xe2\x80\x93 Gr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x93";

// The first three fields configure the mail; the last two are what the sink must report about the
// connection that came in. portKey is the setting that holds the port number, not the number
// itself.
struct DeliveryCase {
    const char* security;
    const char* portKey;
    int auth;
    const char* sinkPort;  // X-Sink-Port
    const char* sinkTls;   // X-Sink-TLS
};

// GoogleTest finds this through the argument's namespace and uses it to describe the parameter in
// its output. Without it the struct would be shown as raw bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.security << (c.auth ? " with login" : ""); }

class MailDelivery : public MailTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(MailDelivery, ReachesTheSinkAsBuilt) {
    QV_REQUIRE_PEER("smtp");
    const DeliveryCase& c = GetParam();
    const std::string a = Unique("qv-mail-a"), b = Unique("qv-mail-b");
    const std::string from = "qorval@qorval.test";
    qxMail mail(&m_log, "db1");
    mail.SetServer("localhost", static_cast<uint16_t>(qvtest::PeerPort(c.portKey)));
    mail.SetFromName("Qorval Alerts");
    mail.SetFrom("  qorval@qorval.test ");
    // Blanks around the addresses and an empty entry between the commas must vanish from both the
    // envelope and the To header.
    mail.SetTo((" " + a + " , , " + b + " ").c_str());
    mail.SetSecurity(c.security);
    mail.SetAuth(c.auth);
    mail.SetTextBody(kText);
    mail.SetHtmlBody(kHtml);
    mail.SetSubject(kSubject);
    // Set whether or not the login is on: with it off they must not be sent.
    mail.SetUser(Peer("SMTP_USER").c_str());
    mail.SetPassword(Peer("SMTP_PASSWORD").c_str());
    mail.SetCaFile(Peer("CA_CERT").c_str());
    // Asserted, because the checks below need a mail in the sink. The log is printed too, since it
    // may say more than the error text.
    ASSERT_EQ(1, mail.SendMail()) << mail.GetErrorText() << "\n" << LogText();
    EXPECT_STREQ("", mail.GetErrorText());

    SinkMail got;
    ASSERT_TRUE(FindMail(a, &got));
    EXPECT_EQ(c.sinkPort, One(got.envelope, "X-Sink-Port"));
    EXPECT_EQ(c.sinkTls, One(got.envelope, "X-Sink-TLS"));
    EXPECT_EQ(c.auth ? Peer("SMTP_USER") : "", One(got.envelope, "X-Sink-Auth"));
    EXPECT_EQ(from, One(got.envelope, "X-Sink-Mail-From"));
    // RCPT TO has to be given once per address and in the order of the list, which comparing whole
    // vectors checks along with the number.
    EXPECT_EQ((std::vector<std::string>{a, b}), All(got.envelope, "X-Sink-Rcpt-To"));

    EXPECT_EQ("Qorval Alerts <qorval@qorval.test>", One(got.headers, "From"));
    EXPECT_EQ((std::vector<std::string>{a, b}), SplitAddressHeader(One(got.headers, "To")));
    // No reply address was set, so the sender's address is expected to stand in for it.
    EXPECT_EQ(from, One(got.headers, "Reply-To"));
    EXPECT_EQ(kSubject, DecodeWords(One(got.headers, "Subject")));
    // Position 0 means that the value begins with an encoded word. DecodeWords() passes raw UTF-8
    // through, so the comparison above would not notice a subject that was left unencoded.
    EXPECT_EQ(0u, One(got.headers, "Subject").find("=?utf-8?B?"));
    EXPECT_EQ(1u, All(got.headers, "Date").size());
    EXPECT_EQ(0u, One(got.headers, "Content-Type").find("multipart/alternative;"));

    const std::vector<Part> parts = MultipartParts(got.headers, got.body);
    ASSERT_EQ(2u, parts.size());
    const char* types[] = {"text/plain", "text/html"};
    // The builder puts three line breaks after each body. kText already ends with one of its own,
    // so its part ends with four.
    const std::string bodies[] = {std::string(kText) + "\r\n\r\n\r\n", std::string(kHtml) + "\r\n\r\n\r\n"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(std::string(types[i]) + "; charset=\"utf-8\"", One(parts[i].headers, "Content-Type"));
        EXPECT_EQ("quoted-printable", One(parts[i].headers, "Content-Transfer-Encoding"));
        EXPECT_EQ(bodies[i], QuotedPrintableDecode(parts[i].body));
    }
}

// The mixed spellings "TLS" and "sSl" check that the security setting is read without regard to
// case. Each mode that is secured from the start runs with and without a login, as the sink's
// X-Sink-Auth line has to be filled in one case and empty in the other.
INSTANTIATE_TEST_SUITE_P(
    Security, MailDelivery,
    ::testing::Values(DeliveryCase{"none", "SMTP_PORT", 0, "plain", "no"},
                      // A login on plain SMTP is sent only after STARTTLS, which the sink offers.
                      DeliveryCase{"notls", "SMTP_PORT", 1, "plain", "yes"},
                      DeliveryCase{"tls", "SMTP_STARTTLS_PORT", 0, "starttls", "yes"},
                      DeliveryCase{"TLS", "SMTP_STARTTLS_PORT", 1, "starttls", "yes"},
                      DeliveryCase{"SSL", "SMTPS_PORT", 0, "smtps", "yes"},
                      DeliveryCase{"sSl", "SMTPS_PORT", 1, "smtps", "yes"}));

TEST_F(MailTest, LargeBodyArrivesUnchanged) {
    QV_REQUIRE_PEER("smtp");
    // About 200 KB of lines that quoted-printable and SMTP treat specially.
    const char* samples[] = {".leading dot",
                             "From the start of a line",
                             "=3D is not a code here",
                             "trailing blanks  ",
                             "tab\tinside and at the end\t",
                             "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
                             ".",
                             ""};
    std::string text;
    // The 8 samples and the step of 13 share no factor, so over the text the long runs fall on
    // different samples. At i = 13, for example, the sixth sample is followed by 313 times "n",
    // far beyond one quoted-printable line.
    for (int i = 0; text.size() < 200 * 1024; ++i) {
        text += samples[i % 8];
        if (i % 13 == 0) text += std::string(300 + i % 50, static_cast<char>('a' + i % 26));
        text += "\r\n";
    }
    const std::string rcpt = Unique("qv-mail-large");
    qxMail mail(&m_log, nullptr);
    mail.SetServer("127.0.0.1", static_cast<uint16_t>(qvtest::PeerPort("SMTP_PORT")));
    mail.SetFrom("qorval@qorval.test");
    mail.SetTo(rcpt.c_str());
    mail.SetSubject("large");
    mail.SetTextBody(text.c_str());
    // A null HTML body does not remove the part: the message still has two, the second made up of
    // just the three line breaks.
    mail.SetHtmlBody(nullptr);
    ASSERT_EQ(1, mail.SendMail()) << mail.GetErrorText();
    SinkMail got;
    ASSERT_TRUE(FindMail(rcpt, &got));
    const std::vector<Part> parts = MultipartParts(got.headers, got.body);
    ASSERT_EQ(2u, parts.size());
    const std::string decoded = QuotedPrintableDecode(parts[0].body);
    // The 6 extra bytes are the three CRLF pairs the builder adds. This check also catches surplus
    // text at the end, which the search for a difference below would not see.
    EXPECT_EQ(text.size() + 6, decoded.size());
    const std::string want = text + "\r\n\r\n\r\n";
    // Finds the first differing byte by hand, so a failure prints about 80 characters around it
    // and not two texts of 200 KB.
    size_t diff = 0;
    while (diff < want.size() && diff < decoded.size() && want[diff] == decoded[diff]) ++diff;
    EXPECT_EQ(want.size(), diff) << "first difference at " << diff << ": sent \"" << want.substr(diff > 40 ? diff - 40 : 0, 80)
                                 << "\", got \"" << decoded.substr(diff > 40 ? diff - 40 : 0, 80) << "\"";
    EXPECT_EQ("\r\n\r\n\r\n", QuotedPrintableDecode(parts[1].body));
    // Every transferred line keeps within the 76 characters quoted-printable allows.
    size_t longest = 0, start = 0;
    // Measures the lines as transferred, without their CRLF but with the "=" of a soft break. Text
    // after the last CRLF is not measured.
    for (size_t eol = parts[0].body.find("\r\n"); eol != std::string::npos; eol = parts[0].body.find("\r\n", start)) {
        longest = std::max(longest, eol - start);
        start = eol + 2;
    }
    EXPECT_LE(longest, 76u);
}

TEST_F(MailTest, CertificateOutsideTheConfiguredCasFails) {
    QV_REQUIRE_PEER("smtp");
    struct Case {
        const char* security;
        const char* portKey;
        int auth;
    };
    for (const Case& c : {Case{"SSL", "SMTPS_PORT", 0}, Case{"tls", "SMTP_STARTTLS_PORT", 0},
                          // STARTTLS tried for the login: a failed check is no reason to go plain.
                          Case{"notls", "SMTP_PORT", 1}}) {
        SCOPED_TRACE(c.security);
        const std::string rcpt = Unique("qv-mail-untrusted");
        qxMail mail(&m_log, "db1");
        mail.SetServer("localhost", static_cast<uint16_t>(qvtest::PeerPort(c.portKey)));
        mail.SetSecurity(c.security);
        mail.SetAuth(c.auth);
        mail.SetUser(Peer("SMTP_USER").c_str());
        mail.SetPassword(Peer("SMTP_PASSWORD").c_str());
        mail.SetFrom("qorval@qorval.test");
        mail.SetTo(rcpt.c_str());
        // The sink's certificate was not issued by this CA, so the connection must be refused
        // although the server and the login are the right ones.
        mail.SetCaFile(Peer("OTHER_CA_CERT").c_str());
        EXPECT_EQ(0, mail.SendMail());
        // Position 0 means that the error text begins with this prefix; what follows it is left
        // open.
        EXPECT_EQ(0u, std::string(mail.GetErrorText()).find("Sending failed: ")) << mail.GetErrorText();
        SinkMail got;
        EXPECT_FALSE(FindMail(rcpt, &got));
    }
    const std::string log = LogText();
    // The three mails share the fixture's logger, so each case must have added exactly one line,
    // tagged with the server name given to the constructor.
    EXPECT_EQ(3, Count(log, "SmtpMail: curl_easy_perform() failed: ")) << log;
    EXPECT_EQ(3, Count(log, "[Server: db1]")) << log;
}

TEST_F(MailTest, LineBreaksInHeaderTextsStartNoHeader) {
    QV_REQUIRE_PEER("smtp");
    const std::string rcpt = Unique("qv-mail-inject");
    qxMail mail(&m_log, nullptr);
    mail.SetServer("localhost", static_cast<uint16_t>(qvtest::PeerPort("SMTP_PORT")));
    mail.SetFromName("Ops\r\nX-Injected: from-name");
    mail.SetFrom("qorval@qorval.test");
    mail.SetReplyTo("replies@qorval.test\r\nX-Injected: reply-to");
    mail.SetTo(rcpt.c_str());
    // Besides the extra Bcc line there is an empty line, which would end the header block and push
    // the rest into the body if it were kept.
    mail.SetSubject("Disk low\r\nBcc: evil@qorval.test\r\n\r\nbody text");
    ASSERT_EQ(1, mail.SendMail()) << mail.GetErrorText();
    SinkMail got;
    ASSERT_TRUE(FindMail(rcpt, &got));
    EXPECT_TRUE(All(got.headers, "Bcc").empty());
    EXPECT_TRUE(All(got.headers, "X-Injected").empty());
    // The Bcc text must not become a recipient either: the envelope holds the address from SetTo()
    // alone.
    EXPECT_EQ((std::vector<std::string>{rcpt}), All(got.envelope, "X-Sink-Rcpt-To"));
    // (libetpan writes a run of blanks in an unstructured header as one.)
    EXPECT_EQ("Disk low Bcc: evil@qorval.test body text", DecodeWords(One(got.headers, "Subject")));
    // SplitMessage() uses up the CRLF pairs that end lines, so a CR found here would be a bare one
    // inside the value.
    EXPECT_EQ(std::string::npos, One(got.headers, "From").find('\r'));
}

// ------------------------------------------------------------------ a server without STARTTLS

// Plain SMTP with AUTH PLAIN and no STARTTLS; records the commands it was given.
class PlainSmtpServer {
public:
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns. The thread is started in the body and not in the initialiser list
    // because Serve() uses members declared after m_thread, which must exist by then.
    PlainSmtpServer() {
        m_fd = qvtest::ListenOnLoopback(4, m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the thread is told to stop and joined before the socket is closed, so it
    // does not poll a closed descriptor. An idle server stops within about 50 ms, but a session in
    // progress is finished first.
    ~PlainSmtpServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    // Returns a copy made under the lock, because the server thread may still be appending while
    // the test reads.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commands;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short timeout is there to look at m_stop again; a blocking accept() would keep
            // the destructor waiting for a client. Clients are served one after the other.
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            Session(c);
            close(c);
        }
    }
    // MSG_NOSIGNAL keeps a client that has hung up from ending the test program with SIGPIPE. The
    // result is ignored on purpose: a broken connection is noticed by the next ReadLine().
    static void Send(int c, const std::string& s) { (void)!send(c, s.data(), s.size(), MSG_NOSIGNAL); }
    // One line without its CRLF; false when the peer went away or stayed silent for 10 s.
    bool ReadLine(int c, std::string& buffer, std::string* line) {
        for (;;) {
            const size_t eol = buffer.find("\r\n");
            if (eol != std::string::npos) {
                *line = buffer.substr(0, eol);
                // What was read beyond this line stays in the buffer for the next call. One read()
                // can bring several lines, above all during DATA, so a session must use the same
                // buffer throughout.
                buffer.erase(0, eol + 2);
                return true;
            }
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            char chunk[4096];
            const ssize_t n = read(c, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    void Record(const std::string& command) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back(command);
    }
    void Session(int c) {
        std::string buffer, line;
        Send(c, "220 plain test server\r\n");
        while (ReadLine(c, buffer, &line)) {
            // A command without a blank, such as QUIT, has no position to cut at, and substr(0,
            // npos) takes the whole line. "AUTH PLAIN" and whatever follows it becomes "auth", so
            // credentials are not recorded.
            const std::string verb = Lower(line.substr(0, line.find(' ')));
            Record(verb == "auth" ? "auth" : verb);
            if (verb == "ehlo") {
                // A dash after the code announces another line and a blank marks the last.
                // STARTTLS is left out of the list, which is the situation the test below needs.
                Send(c, "250-plain test server\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
            } else if (verb == "auth") {
                // A client may send the credentials on the AUTH line or wait to be asked. With
                // nothing after PLAIN, the 334 asks for them and the next line is taken as the
                // answer, not as a command. Whatever is sent is accepted.
                if (Lower(line) == "auth plain") {
                    Send(c, "334 \r\n");
                    if (!ReadLine(c, buffer, &line)) return;
                }
                Send(c, "235 2.7.0 Authentication successful\r\n");
            } else if (verb == "data") {
                Send(c, "354 go ahead\r\n");
                // The message is read here and not by the outer loop, so its lines are not
                // recorded as commands. A dot alone on a line ends it.
                while (ReadLine(c, buffer, &line) && line != ".") {
                }
                Send(c, "250 2.0.0 queued\r\n");
            } else if (verb == "quit") {
                Send(c, "221 bye\r\n");
                return;
            } else {
                // MAIL, RCPT and the rest are simply accepted. A STARTTLS sent without being
                // offered would end up here too, and the test would find it among the recorded
                // commands.
                Send(c, "250 ok\r\n");
            }
        }
    }

    int m_fd = -1;
    int m_port = 0;
    // Atomic because the test's thread sets it while the server's thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_commands, which the server thread fills and the test reads.
    std::mutex m_lock;
    std::vector<std::string> m_commands;
};

TEST_F(MailTest, LoginWithoutStartTlsIsSentAndWarnedOncePerRun) {
    PlainSmtpServer server;
    ASSERT_NE(0, server.Port());
    // The note that the warning was given is shared by all qxMail objects of the process, so an
    // earlier test could have used it up. Resetting it makes this test independent of the order in
    // which tests run.
    qxMail::ResetPlainLoginWarningForTest();
    // Two separate mails, each with its own connection and login, show that the warning is held
    // back across objects and not just within one.
    for (int i = 0; i < 2; ++i) {
        qxMail mail(&m_log, nullptr);
        mail.SetServer("127.0.0.1", static_cast<uint16_t>(server.Port()));
        mail.SetSecurity("notls");
        mail.SetAuth(1);
        mail.SetUser("user");
        mail.SetPassword("secret");
        mail.SetFrom("qorval@qorval.test");
        mail.SetTo("ops@qorval.test");
        ASSERT_EQ(1, mail.SendMail()) << mail.GetErrorText();
    }
    const std::vector<std::string> commands = server.Commands();
    // Both logins went out although the warning appears once: what is limited is the message in
    // the log, not the sending.
    EXPECT_EQ(2, std::count(commands.begin(), commands.end(), "auth"));
    EXPECT_EQ(0, std::count(commands.begin(), commands.end(), "starttls"));
    const std::string log = LogText();
    EXPECT_EQ(1, Count(log, "offers no STARTTLS; the login was sent without encryption")) << log;
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

// ------------------------------------------------------------------ the message itself

TEST_F(MailTest, BuiltMessageHeaders) {
    // Building the message needs neither a logger nor a server, so this test runs without the
    // sink.
    qxMail mail(nullptr, nullptr);
    mail.SetFromName("J\xc3\xb6rg \"Ops\" M\xc3\xbcller");
    mail.SetFrom("qorval@qorval.test");
    mail.SetReplyTo("replies@qorval.test");
    mail.SetTo("a@x, ,b@y,");
    mail.SetSubject("plain ascii subject");
    qxString text;
    ASSERT_EQ(1, mail.BuildMessageText(text));
    Headers headers;
    std::string body;
    SplitMessage(text.GetText(), &headers, &body);
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    // The fields in their order, then libetpan's MIME lines.
    EXPECT_EQ((std::vector<std::string>{"From", "To", "Reply-To", "Subject", "Date", "MIME-Version", "Content-Type"}),
              names);
    const std::string from = One(headers, "From");
    EXPECT_EQ("J\xc3\xb6rg \"Ops\" M\xc3\xbcller <qorval@qorval.test>", DecodeWords(from));
    // The quotes in the display name are inside the encoded word, so they need no escaping; the
    // address stays readable after it.
    EXPECT_EQ(0u, from.find("=?utf-8?B?"));
    EXPECT_EQ("a@x, b@y", One(headers, "To"));
    EXPECT_EQ("replies@qorval.test", One(headers, "Reply-To"));
    EXPECT_EQ("plain ascii subject", One(headers, "Subject"));
    // The date is written in UTC.
    EXPECT_NE(std::string::npos, One(headers, "Date").find("+0000"));
    // The name is the one non-ASCII text here and has to leave as encoded words, so the message
    // can pass a server that takes 7-bit text alone.
    for (char c : std::string(text.GetText()))
        EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << "8-bit byte in the message";
}

// The subject is written on one line as it stands, so a reader of the message file sees it
// whole; one too long for a header line ends at a word with "…".
TEST_F(MailTest, SubjectIsOneLine) {
    // words("word", 3) gives "word0 word1 word2". For 74 words that is 10 of 5 bytes, 64 of 6
    // bytes and 73 blanks, 507 in all. With the 3 bytes of "…" it makes 510, and a further "
    // word74" would pass 512.
    auto words = [](const char* word, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(word) + std::to_string(i);
        return s;
    };
    const std::string ascii = "Ulmira for MySQL | Critical | a-rather-long-server-name.example.test | Connections: "
                              "Connection usage - 9.5%";
    const struct {
        const char* label;
        std::string subject;
        std::string decoded;
    } cases[] = {
        {"ascii, longer than a folded line", ascii, ascii},
        // 512 bytes go out whole; a longer subject keeps the words that leave room for "…".
        {"ascii, 507 bytes", words("word", 74), words("word", 74)},
        {"ascii, 849 bytes", words("word", 120), words("word", 74) + "\xe2\x80\xa6"},
        {"utf-8, 509 bytes", words("\xc3\xa9t\xc3\xa9", 65), words("\xc3\xa9t\xc3\xa9", 65)},
        {"utf-8, 969 bytes", words("\xc3\xa9t\xc3\xa9", 120), words("\xc3\xa9t\xc3\xa9", 65) + "\xe2\x80\xa6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qxMail mail(nullptr, nullptr);
        mail.SetFrom("qorval@qorval.test");
        mail.SetTo("a@x");
        mail.SetSubject(c.subject.c_str());
        qxString text;
        ASSERT_EQ(1, mail.BuildMessageText(text));
        const std::string message = text.GetText();
        // Searches the raw text, not the result of SplitMessage(), which joins folded lines and
        // would hide the very thing this test looks for. The CRLF in front ties the match to the
        // start of a line.
        const size_t at = message.find("\r\nSubject: ");
        ASSERT_NE(std::string::npos, at);
        const size_t eol = message.find("\r\n", at + 2);
        const std::string line = message.substr(at + 2, eol - at - 2);
        // 998 characters without the CRLF is the longest line that the mail format permits.
        // Encoding makes the subject longer, so the limit on its text has to leave room for that.
        EXPECT_LE(line.size(), 998u);
        // The 9 skips "Subject: ".
        EXPECT_EQ(c.decoded, DecodeWords(line.substr(9))) << line;
        // The next line is the next field, not a continuation.
        EXPECT_NE(' ', message[eol + 2]);
        EXPECT_NE('\t', message[eol + 2]);
    }
}

TEST(MailHeaderText, EncodedWordsStayWholeAndShort) {
    const std::string cases[] = {
        "plain text stays",
        "\xc3\xa9",
        std::string(50, 'a') + "\xc3\xa9",
        [] {
            std::string s;
            for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // 2-byte sequences
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 40; ++i) s += "\xe2\x9c\x93";  // 3-byte sequences
            return s;
        }(),
        [] {
            std::string s = "x";
            for (int i = 0; i < 30; ++i) s += "\xf0\x9f\x98\x80";  // 4-byte sequences, shifted by one
            return s;
        }(),
    };
    for (const std::string& in : cases) {
        SCOPED_TRACE(in);
        qxString out;
        qxMail::EncodeHeaderWords(in.c_str(), out);
        const std::string encoded = out.GetText();
        // Decoding drops the blanks between the words, so a long run that was split into several
        // must come back without gaps.
        EXPECT_EQ(in, DecodeWords(encoded));
        bool ascii = true;
        for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        // Pure ASCII must come out byte for byte the same, with no encoded words at all, so the
        // checks on words below do not apply.
        if (ascii) {
            EXPECT_EQ(in, encoded);
            continue;
        }
        size_t pos = 0;
        while (pos < encoded.size()) {
            size_t end = encoded.find(' ', pos);
            if (end == std::string::npos) end = encoded.size();
            const std::string word = encoded.substr(pos, end - pos);
            // 75 is the limit of RFC 2047 for one word. Less 12 for the frame, 63 are left, and
            // whole base64 groups use 60 of them, which is 45 bytes of text. As 45 is odd, a plain
            // cut there would split one of the 2-byte sequences.
            EXPECT_LE(word.size(), 75u);
            // Each word decodes on its own to whole UTF-8 sequences.
            const std::string bytes = DecodeWords(word);
            ASSERT_FALSE(bytes.empty());
            // Bytes of the form 10xxxxxx continue a sequence, so a word starting with one was cut
            // in the middle of a character.
            EXPECT_NE(0x80, static_cast<unsigned char>(bytes[0]) & 0xC0) << word;
            // Counts the continuation bytes still owed by the last lead byte. The thresholds are
            // tested from the highest down, as 0xF0 also passes the lower ones. A word ending in a
            // lone 0xC3 would leave 1 here.
            int need = 0;
            for (unsigned char c : bytes) {
                if (need) {
                    --need;
                } else if (c >= 0xF0) {
                    need = 3;
                } else if (c >= 0xE0) {
                    need = 2;
                } else if (c >= 0xC0) {
                    need = 1;
                }
            }
            EXPECT_EQ(0, need) << word;
            pos = end + 1;
        }
    }
}

TEST(MailHeaderText, ControlCharactersBecomeBlanks) {
    // Each control character becomes exactly one blank, so CR LF gives two, and DEL (0x7F) counts
    // as one. UTF-8 bytes from 0x80 up must stay. DEL is added as a separate char because in
    // "\x7fdel" the escape would take in the "d" and "e" as well.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\r\nb", "a  b"},
        {"tab\there", "tab here"},
        {std::string("nul") + '\x7f' + "del\x1b", "nul del "},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        qxString out;
        qxMail::StripControls(c.first.c_str(), out);
        EXPECT_EQ(c.second, std::string(out.GetText()));
    }
}

TEST(MailBody, QuotedPrintableRoundTripsWithinTheRules) {
    struct Case {
        std::string in;
        std::string decoded;  // line breaks as CR LF
    };
    // The inputs sit on the edges of the format: blanks before a break or at the end, lone LF and
    // lone CR, and lines that have to be broken. After 74 "x" there is no room for "é", which
    // takes six characters as "=C3=A9". The last input has its length given because the NUL would
    // otherwise end it.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a = b", "a = b"},
        {"blank at the end ", "blank at the end "},
        {"blanks before a break  \r\nand tab\t\r\n", "blanks before a break  \r\nand tab\t\r\n"},
        {"lone\nLF and lone\rCR", "lone\r\nLF and lone\r\nCR"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(74, 'x') + "\xc3\xa9\xc3\xa9", std::string(74, 'x') + "\xc3\xa9\xc3\xa9"},
        {std::string(75, ' ') + "x", std::string(75, ' ') + "x"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        qxString out;
        qxMail::EncodeQuotedPrintable(c.in.data(), c.in.size(), out);
        const std::string encoded(out.GetText(), out.GetLength());
        EXPECT_EQ(c.decoded, QuotedPrintableDecode(encoded));
        size_t start = 0;
        // The <= lets an empty result pass through once and also looks at the text after the last
        // CRLF, which has no break to end it.
        while (start <= encoded.size()) {
            size_t eol = encoded.find("\r\n", start);
            if (eol == std::string::npos) eol = encoded.size();
            const std::string line = encoded.substr(start, eol - start);
            EXPECT_LE(line.size(), 76u) << line;
            if (!line.empty()) {
                // Mail systems may strip blanks at the end of a line. A blank there has to be
                // encoded, or be followed by the "=" of a soft break.
                EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
            }
            for (char ch : line) {
                const unsigned char u = static_cast<unsigned char>(ch);
                EXPECT_TRUE(u == '\t' || (u >= 32 && u < 127)) << line;
            }
            start = eol + 2;
        }
    }
}

TEST(MailUpload, ReadCallbackHandsOutTheTextInPieces) {
    const std::string text = "0123456789abcdefghij";
    // The text has 20 bytes: pieces of 3 and 7 leave a shorter last one, 20 fits exactly, and 64
    // asks for more than there is while just filling the buffer.
    for (size_t piece : {1u, 3u, 7u, 20u, 64u}) {
        SCOPED_TRACE(piece);
        qxMail::ReadState state{text.data(), text.size(), 0, 0};
        std::string got;
        char buffer[64];
        size_t n;
        while ((n = qxMail::ReadCallback(buffer, 1, piece, &state)) > 0) got.append(buffer, n);
        EXPECT_EQ(text, got);
        // After the end a further call must still give 0, which is libcurl's sign for the end of
        // the upload, and must not start over.
        EXPECT_EQ(0u, qxMail::ReadCallback(buffer, 1, piece, &state));
    }
    qxMail::ReadState state{text.data(), text.size(), 0, 0};
    char buffer[8];
    // With a size or a count of zero there is no room to copy to, so nothing is handed out and the
    // position must stay where it was.
    EXPECT_EQ(0u, qxMail::ReadCallback(buffer, 0, 8, &state));
    EXPECT_EQ(0u, qxMail::ReadCallback(buffer, 8, 0, &state));
    EXPECT_EQ(0u, state.position);
}

}  // namespace
