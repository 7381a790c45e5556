// qxMail: one message built with libetpan, delivered over SMTP with libcurl.
#include "src/qxmail.h"

#include <curl/curl.h>
#include <libetpan/libetpan.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "src/qxbase64.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxutil.h"

namespace {

// The source name every log line of this unit carries; LogLine passes it to the logger with the
// line number.
const char kSource[] = "src\\qxmail";

// Set once the warning about a login sent without TLS has been written in this run.
std::atomic<int> g_plainLoginWarned{0};

// Gives a malloc'd copy, because libetpan's structures take over the strings handed to them and
// release them with free. Null text becomes an empty string, so a null result means the allocation
// failed.
char* CopyText(const char* text) { return strdup(text ? text : ""); }

int IsBlank(char c) { return c == ' ' || c == '\t'; }

// The entries of a comma-separated list, control characters blanked, trimmed, empty ones
// left out.
std::vector<std::string> SplitAddresses(const char* list) {
    std::vector<std::string> out;
    qxString clean;
    qxMail::StripControls(list, clean);
    const char* p = clean.GetText();
    while (*p) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char* b = p;
        const char* e = end;
        while (b < e && IsBlank(*b)) ++b;
        while (e > b && IsBlank(e[-1])) --e;
        if (e > b) out.emplace_back(b, static_cast<size_t>(e - b));
        // Steps over the comma, or stays on the terminating zero, which ends the loop.
        p = *end ? end + 1 : end;
    }
    return out;
}

// The cleaned, trimmed address text.
std::string CleanAddress(const qxString& address) {
    // StripControls runs before Trim, so a line break or tab at either end has become a blank by
    // the time the ends are cut.
    qxString clean;
    qxMail::StripControls(address.GetText(), clean);
    clean.Trim();
    return clean.GetText();
}

// Frees every element of a libetpan list, then the list.
template <typename T>
void FreeList(clist* list, void (*freeOne)(T*)) {
    // clist_free releases just the list cells, so the elements have to go first. Call this only
    // while the list still belongs to the caller: once a libetpan object has been made from it,
    // freeing that object frees the list too.
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) freeOne(static_cast<T*>(clist_content(it)));
    clist_free(list);
}

// mailimf_field_new takes one positional argument for each kind of header field. The caller fills
// the one that matches type and passes null for the others; the kinds this message does not use
// are null here. The field owns the value it was given.
mailimf_field* MakeField(int type, mailimf_orig_date* date, mailimf_from* from, mailimf_reply_to* replyTo,
                         mailimf_to* to, mailimf_subject* subject) {
    return mailimf_field_new(type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, date,
                             from, nullptr, replyTo, to, nullptr, nullptr, nullptr, nullptr, nullptr, subject,
                             nullptr, nullptr, nullptr);
}

// One address of the To or Reply-To list: a mailbox without display name.
int AppendAddress(clist* list, const std::string& address) {
    // Ownership moves outward step by step: the text into the mailbox, the mailbox into the
    // address, the address into the list. Each failure path therefore frees just the outermost
    // object made so far, which takes the inner ones with it.
    char* addrSpec = CopyText(address.c_str());
    mailimf_mailbox* box = addrSpec ? mailimf_mailbox_new(nullptr, addrSpec) : nullptr;
    if (!box) {
        free(addrSpec);
        return 0;
    }
    mailimf_address* entry = mailimf_address_new(MAILIMF_ADDRESS_MAILBOX, box, nullptr);
    if (!entry) {
        mailimf_mailbox_free(box);
        return 0;
    }
    if (clist_append(list, entry) < 0) {
        mailimf_address_free(entry);
        return 0;
    }
    return 1;
}

// Returns null when any step failed, with everything built so far released. An empty vector is no
// failure: it gives an address list without entries.
mailimf_address_list* NewAddressList(const std::vector<std::string>& addresses) {
    clist* list = clist_new();
    if (!list) return nullptr;
    for (const std::string& a : addresses) {
        if (!AppendAddress(list, a)) {
            FreeList(list, mailimf_address_free);
            return nullptr;
        }
    }
    mailimf_address_list* result = mailimf_address_list_new(list);
    if (!result) {
        FreeList(list, mailimf_address_free);
    }
    return result;
}

// Appends a field to the list; on failure the field is freed. 1 on success.
int AppendField(clist* list, mailimf_field* field) {
    // A null field counts as a failure, so callers can pass the result of a failed chain straight
    // in and test one return value.
    if (!field) return 0;
    if (clist_append(list, field) < 0) {
        mailimf_field_free(field);
        return 0;
    }
    return 1;
}

// Adds a parameter such as charset or boundary to a content type, making the parameter list first
// when the type was parsed without one. On failure the content stays with the caller, who frees
// it.
int AddContentParameter(mailmime_content* content, const char* name, const char* value) {
    if (!content->ct_parameters) {
        content->ct_parameters = clist_new();
        if (!content->ct_parameters) return 0;
    }
    char* n = CopyText(name);
    char* v = CopyText(value);
    mailmime_parameter* param = (n && v) ? mailmime_param_new_with_data(n, v) : nullptr;
    if (!param) {
        // mailmime_param_new_with_data copies its arguments; ours are freed either way.
        free(n);
        free(v);
        return 0;
    }
    free(n);
    free(v);
    if (clist_append(content->ct_parameters, param) < 0) {
        mailmime_parameter_free(param);
        return 0;
    }
    return 1;
}

// What DebugCallback has seen during one transfer. SmtpMail makes a new one for each call and
// reads authInClear after the transfer has ended.
struct SmtpTrace {
    int startTls = 0;
    int authInClear = 0;
};

// Watches the commands libcurl sends: an AUTH before any STARTTLS went out in clear.
int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    // The data is not zero-terminated, so its size is checked before each comparison: 4 bytes for
    // "AUTH", 8 for "STARTTLS".
    if (type != CURLINFO_HEADER_OUT || size < 4) return 0;
    SmtpTrace* trace = static_cast<SmtpTrace*>(user);
    if (size >= 8 && strncasecmp(data, "STARTTLS", 8) == 0) trace->startTls = 1;
    // The order of the commands decides: AUTH after STARTTLS leaves the flag alone, AUTH with no
    // STARTTLS before it sets it. The base64 login data that may follow is not looked at.
    if (strncasecmp(data, "AUTH", 4) == 0 && !trace->startTls) trace->authInClear = 1;
    return 0;
}

}  // namespace

// The logger is borrowed: the destructor does not delete it, so it has to outlive this object. The
// server name is used for the log lines; the host to connect to comes from SetServer.
qxMail::qxMail(qxLogger* logger, const char* server) : m_logger(logger) {
    m_root = mailmime_new_message_data(nullptr);
    m_server.SetAs(server ? server : "");
}

qxMail::~qxMail() {
    ResetMime();
}

// Freeing the root frees everything attached to it, so the other pointers are only cleared. This
// relies on BuildMessage and BuildBodyParts releasing, on their failure paths, whatever had not
// yet been attached to the root.
void qxMail::ResetMime() {
    if (m_root) mailmime_free(m_root);
    m_root = nullptr;
    m_alternative = nullptr;
    m_textPart = nullptr;
    m_htmlPart = nullptr;
    m_fields = nullptr;
}

// Does nothing without a logger. An empty server name is passed on as null.
void qxMail::LogLine(int line, int code, const char* message) {
    if (m_logger) m_logger->Log(kSource, line, code, message, m_server.GetLength() ? m_server.GetText() : nullptr);
}

void qxMail::SetServer(const char* host, uint16_t port) {
    m_host.SetAs(host ? host : "");
    m_port = port;
}

void qxMail::SetFromName(const char* name) { m_fromName.SetAs(name ? name : ""); }
void qxMail::SetReplyTo(const char* address) { m_replyTo.SetAs(address ? address : ""); }

void qxMail::SetFrom(const char* address) {
    m_from.SetAs(address ? address : "");
    m_from.Trim();
}

void qxMail::SetTo(const char* recipients) { m_to.SetAs(recipients ? recipients : ""); }

// Compared without regard to case. "ssl" selects TLS from the first byte (an smtps URL), "tls" a
// required STARTTLS on a plain connection; SmtpMail turns the flags into libcurl options.
void qxMail::SetSecurity(const char* security) {
    m_security.SetAs(security ? security : "");
    if (m_security.EqualsNoCase("ssl")) m_ssl = 1;
    if (m_security.EqualsNoCase("tls")) m_startTls = 1;
}

void qxMail::SetAuth(int on) { m_auth = on; }

// Three line breaks are put after the text, so "Hi" is stored as 8 bytes. The quoted-printable
// encoder keeps line breaks as they are, so they reach the message.
void qxMail::SetTextBody(const char* text) {
    m_textBody.SetAs(text ? text : "");
    m_textBody.Add("\r\n\r\n");
    m_textBody.Add("\r\n");
}

void qxMail::SetHtmlBody(const char* html) {
    m_htmlBody.SetAs(html ? html : "");
    m_htmlBody.Add("\r\n\r\n");
    m_htmlBody.Add("\r\n");
}

void qxMail::SetSubject(const char* subject) { m_subject.SetAs(subject ? subject : ""); }
void qxMail::SetUser(const char* user) { m_user.SetAs(user ? user : ""); }

void qxMail::SetPassword(const char* password) {
    // Unlike the other setters, null keeps the password already stored; an empty string replaces
    // it.
    if (password) m_password.SetAs(password);
}

void qxMail::SetCaFile(const char* path) { m_caFile.SetAs(path ? path : ""); }

// Zero or a negative value selects the default for that limit alone: (0, 5000) keeps the default
// connect limit and allows 5 seconds for the whole transfer.
void qxMail::SetTimeouts(long connectMs, long totalMs) {
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kConnectTimeoutMs;
    m_totalTimeoutMs = totalMs > 0 ? totalMs : kTotalTimeoutMs;
}

// Each control byte is replaced by one blank, so the length stays the same. This keeps header
// values on one line: the subject "a\r\nBcc: x" becomes "a  Bcc: x" and cannot start a header
// field of its own. The cast to unsigned char matters because plain char may be signed, and the
// bytes of UTF-8 text would then compare below 0x20 and be lost.
void qxMail::StripControls(const char* text, qxString& out) {
    std::string clean(text ? text : "");
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    out.SetAs(clean.c_str(), static_cast<int>(clean.size()));
}

namespace {
// The longest blank-free run kept as plain header text ("Subject: " and the word on one line).
constexpr size_t kLongestPlainWord = 66;
// The longest subject (bytes) that goes out whole: as encoded words (42 to 45 bytes each, 73
// characters with the blank between) it still fits one header line of 998 characters.
constexpr size_t kLongestSubject = 512;

// The message with its Subject field on one line. The writer folds header lines longer than 78
// characters at a blank; a reader who sees the message as it stands (a mail file, a client that
// shows the raw field) would read a folded subject as cut after its first line. Unfolding takes
// out the line breaks the folding put in and nothing else (RFC 5322 2.2.3).
void UnfoldSubject(std::string& message) {
    // The first empty line ends the message header. Nothing behind it is touched, so a body line
    // that starts with "Subject: " stays as it is.
    const size_t headerEnd = message.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return;
    size_t at = message.compare(0, 9, "Subject: ") == 0 ? 0 : message.find("\r\nSubject: ");
    if (at == std::string::npos || at >= headerEnd) return;
    // The end of the header moves forward with every erased break, so end is lowered by the same
    // amount to keep the loop inside the header.
    size_t end = headerEnd;
    // The search starts 2 characters on, to skip the line break that stands before "Subject: " in
    // the match. After an erase it goes on from the same position, where the next fold can follow.
    for (at = message.find("\r\n", at + 2); at != std::string::npos && at < end; at = message.find("\r\n", at)) {
        // A line break not followed by a blank or tab ends the Subject field; the next line is
        // another field.
        if (at + 2 >= message.size() || (message[at + 2] != ' ' && message[at + 2] != '\t')) break;
        // A fold right after a blank ("Subject: " before a long first word) leaves one blank.
        const size_t drop = message[at - 1] == ' ' ? 3 : 2;
        // Example: "one\r\n two" loses 2 characters and becomes "one two", while "Subject: \r\n
        // word" loses 3 and becomes "Subject: word".
        message.erase(at, drop);
        end -= drop;
    }
}
}  // namespace

// Callers clean the text with StripControls first, as control characters in plain text pass
// through unchanged. Null or empty text leaves out empty.
void qxMail::EncodeHeaderWords(const char* text, qxString& out) {
    out.Clear();
    if (!text) return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t length = strlen(text);
    // Plain text is kept as it is while every word fits a folded header line; a non-ASCII text
    // or a word too long to fold at a blank goes out as encoded words, which fold anywhere.
    int ascii = 1;
    size_t word = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x80) ascii = 0;
        word = bytes[i] == ' ' || bytes[i] == '\t' ? 0 : word + 1;
        // Clears the same flag as a non-ASCII byte does, so an ASCII word of 67 characters sends
        // the whole text, not just that word, down the encoded path.
        if (word > kLongestPlainWord) ascii = 0;
    }
    if (ascii) {
        out.SetAs(text);
        return;
    }
    // "=?utf-8?B?" + 60 Base64 characters + "?=" is 72 characters, within the 75 allowed.
    const size_t kChunk = 45;
    size_t start = 0;
    // Each round encodes up to 45 bytes, which Base64 turns into 60 characters. An ASCII text of
    // 100 bytes that needs encoding gives words of 45, 45 and 10 bytes.
    while (start < length) {
        size_t end = start + kChunk < length ? start + kChunk : length;
        // The last chunk ends at the end of the text, so only the earlier ones need a cut. With
        // two-byte letters from byte 0 on, byte 45 is the second half of a letter; cut goes back
        // to 44 and the letter starts the next word whole. The limit of 4 steps stops the search
        // in malformed text, and cut > start makes sure every round moves on.
        if (end < length) {
            size_t cut = end;
            // Never end a word inside a UTF-8 sequence: back off to the sequence's lead byte.
            while (cut > start && (bytes[cut] & 0xC0) == 0x80 && end - cut < 4) --cut;
            if (cut > start) end = cut;
        }
        // Readers drop the blank between two neighbouring encoded words (RFC 2047), so it does not
        // show in the text, but it gives the header writer a place to fold.
        if (out.GetLength()) out.Add(" ");
        out.Add("=?utf-8?B?");
        Base64EncodeText(text + start, end - start, out, 1);
        out.Add("?=");
        start = end;
    }
}

// Encodes by the quoted-printable rules: printable ASCII but "=" stays, other bytes become "=" and
// two hex digits, and no output line is longer than 76 characters.
void qxMail::EncodeQuotedPrintable(const char* data, size_t length, qxString& out) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length + length / 8 + 16);
    size_t column = 0;
    // Appends one encoded unit, first cutting the line when the unit would pass column 75
    // (the soft break's "=" is the 76th character).
    auto put = [&](const char* unit, size_t n) {
        // A unit is moved to the next line whole, so an "=XX" triple is not torn apart. At column
        // 74 a letter still fits (75), but "=3D" would reach 77 and goes after a soft break.
        if (column + n > 75) {
            text += "=\r\n";
            column = 0;
        }
        text.append(unit, n);
        column += n;
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data ? data : "");
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = p[i];
        // CR LF, a lone CR and a lone LF each become one CR LF. The column restarts because this
        // is a real line break, not a soft one.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < length && p[i + 1] == '\n') ++i;
            text += "\r\n";
            column = 0;
            continue;
        }
        // A blank or tab at the end of a line or of the text is written as "=20" or "=09", since
        // mail transport may strip trailing white space.
        const bool lineEnds = i + 1 == length || p[i + 1] == '\r' || p[i + 1] == '\n';
        if ((c == ' ' || c == '\t') && !lineEnds) {
            const char unit = static_cast<char>(c);
            put(&unit, 1);
        } else if (c > 32 && c < 127 && c != '=') {
            const char unit = static_cast<char>(c);
            put(&unit, 1);
        } else {
            const char unit[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            put(unit, 3);
        }
    }
    out.SetAs(text.c_str(), static_cast<int>(text.size()));
}

// Makes an empty part whose kind follows from the content type: "text/plain" gives a single part,
// "multipart/alternative" a container with a boundary and a child list. On success the part owns
// content and fields; on null both still belong to the caller, who has to free them.
mailmime* qxMail::NewMimePart(mailmime_content* content, mailmime_fields* fields) {
    int kind = 0;
    clist* parts = nullptr;
    switch (content->ct_type->tp_type) {
    case MAILMIME_TYPE_DISCRETE_TYPE:
        kind = MAILMIME_SINGLE;
        break;
    case MAILMIME_TYPE_COMPOSITE_TYPE:
        switch (content->ct_type->tp_data.tp_composite_type->ct_type) {
        case MAILMIME_COMPOSITE_TYPE_MESSAGE:
            kind = (content->ct_subtype && strcasecmp(content->ct_subtype, "rfc822") == 0) ? MAILMIME_MESSAGE
                                                                                           : MAILMIME_SINGLE;
            break;
        case MAILMIME_COMPOSITE_TYPE_MULTIPART: {
            kind = MAILMIME_MULTIPLE;
            const time_t now = time(nullptr);
            char boundary[64];
            // The boundary is the current time in hex, then its low 32 bits in hex: a time of
            // 0x65000000 gives "65000000_65000000_". One message holds one multipart, so the parts
            // of a message do not share a boundary with another container.
            snprintf(boundary, sizeof boundary, "%llx_%lx_", static_cast<unsigned long long>(now),
                     static_cast<unsigned long>(static_cast<unsigned long long>(now) & 0xffffffffUL));
            if (!AddContentParameter(content, "boundary", boundary)) return nullptr;
            parts = clist_new();
            if (!parts) return nullptr;
            break;
        }
        default:
            return nullptr;
        }
        break;
    default:
        return nullptr;
    }
    mailmime* part = mailmime_new(kind, nullptr, 0, fields, content, nullptr, nullptr, nullptr, parts, nullptr, nullptr);
    // The content and the fields are left to the caller here, but the child list was made in this
    // function and is freed in it.
    if (!part && parts) clist_free(parts);
    return part;
}

// The returned container is not attached to anything; BuildBodyParts fills it and BuildMessage
// hangs it under the root. Each failure is logged with code -2 and releases what was made before
// it.
mailmime* qxMail::CreateNewMultiPart(const char* type) {
    mailmime_fields* fields = mailmime_fields_new_empty();
    if (!fields) {
        LogLine(__LINE__, -2, "CreateNewMultiPart: creating mime fields failed");
        return nullptr;
    }
    mailmime_content* content = mailmime_content_new_with_str(type);
    if (!content) {
        mailmime_fields_free(fields);
        LogLine(__LINE__, -2, "CreateNewMultiPart: creating mime content failed");
        return nullptr;
    }
    mailmime* part = NewMimePart(content, fields);
    if (!part) {
        mailmime_content_free(content);
        mailmime_fields_free(fields);
        LogLine(__LINE__, -2, "CreateNewMultiPart: creating empty failed");
        return nullptr;
    }
    return part;
}

// Builds one inline body part with charset utf-8. The encoded argument has to live as long as the
// part, because the part points into its buffer; changing that string while the tree exists would
// leave the part with a stale pointer.
mailmime* qxMail::CreateTextPart(const char* type, const qxString& body, qxString& encoded) {
    mailmime_mechanism* encoding = mailmime_mechanism_new(MAILMIME_MECHANISM_QUOTED_PRINTABLE, nullptr);
    if (!encoding) return nullptr;
    mailmime_disposition* disposition = mailmime_disposition_new_with_data(
        MAILMIME_DISPOSITION_TYPE_INLINE, nullptr, nullptr, nullptr, nullptr, static_cast<size_t>(-1));
    if (!disposition) {
        mailmime_mechanism_free(encoding);
        return nullptr;
    }
    // From here on the fields own the encoding and the disposition, so the later failure paths
    // free the fields alone.
    mailmime_fields* fields = mailmime_fields_new_with_data(encoding, nullptr, nullptr, disposition, nullptr);
    if (!fields) {
        mailmime_mechanism_free(encoding);
        mailmime_disposition_free(disposition);
        return nullptr;
    }
    mailmime_content* content = mailmime_content_new_with_str(type);
    if (!content) {
        mailmime_fields_free(fields);
        return nullptr;
    }
    if (!AddContentParameter(content, "charset", "utf-8")) {
        mailmime_content_free(content);
        mailmime_fields_free(fields);
        return nullptr;
    }
    mailmime* part = NewMimePart(content, fields);
    if (!part) {
        mailmime_content_free(content);
        mailmime_fields_free(fields);
        return nullptr;
    }
    // The body goes in encoded by us (libetpan's own encoder doubles a blank before a line
    // break). libetpan keeps a reference to the text, which lives in this object until the
    // tree is freed.
    EncodeQuotedPrintable(body.GetText(), body.GetLength(), encoded);
    // The 1 marks the data as already encoded, so libetpan writes it out as it is. The mechanism
    // must match the one in the part's header fields, or readers would decode the body wrongly.
    mailmime_data* data = mailmime_data_new(MAILMIME_DATA_TEXT, MAILMIME_MECHANISM_QUOTED_PRINTABLE, 1,
                                            encoded.GetText(), encoded.GetLength(), nullptr);
    if (!data) {
        mailmime_free(part);
        return nullptr;
    }
    part->mm_data.mm_single = data;
    return part;
}

int qxMail::BuildBodyParts() {
    // The plain text goes in before the HTML: in multipart/alternative the last form a reader can
    // show is the preferred one. The container is not yet under the root here, so each failure has
    // to free it and clear the members.
    m_alternative = CreateNewMultiPart("multipart/alternative");
    if (!m_alternative) return 0;
    m_textPart = CreateTextPart("text/plain", m_textBody, m_textEncoded);
    if (!m_textPart || mailmime_smart_add_part(m_alternative, m_textPart) != MAILIMF_NO_ERROR) {
        // The part was not taken into the container, so it is freed on its own.
        if (m_textPart) mailmime_free(m_textPart);
        mailmime_free(m_alternative);
        m_alternative = m_textPart = nullptr;
        return 0;
    }
    m_htmlPart = CreateTextPart("text/html", m_htmlBody, m_htmlEncoded);
    if (!m_htmlPart || mailmime_smart_add_part(m_alternative, m_htmlPart) != MAILIMF_NO_ERROR) {
        if (m_htmlPart) mailmime_free(m_htmlPart);
        mailmime_free(m_alternative);  // frees the text part with it
        m_alternative = m_textPart = m_htmlPart = nullptr;
        return 0;
    }
    return 1;
}

// Builds the header fields first, then the body, and joins both under the root at the end. Returns
// 1 when m_root holds the complete message, which WriteMessage needs. ResetMime also has to come
// before the bodies are encoded again, since the old tree points into those strings.
int qxMail::BuildMessage() {
    // A fresh tree for every build, so a second build never adds parts twice.
    ResetMime();
    m_root = mailmime_new_message_data(nullptr);
    if (!m_root) return 0;

    clist* list = clist_new();
    if (!list) return 0;
    // Cleared by the first field that fails; the blocks after it are then skipped and the list is
    // released in one place below.
    int ok = 1;

    // From: one mailbox with the display name (when one is set) and the From address.
    {
        qxString name, encoded;
        StripControls(m_fromName.GetText(), name);
        name.Trim();
        EncodeHeaderWords(name.GetText(), encoded);
        char* display = encoded.GetLength() ? CopyText(encoded.GetText()) : nullptr;
        char* addrSpec = CopyText(CleanAddress(m_from).c_str());
        mailimf_mailbox* box = addrSpec ? mailimf_mailbox_new(display, addrSpec) : nullptr;
        // A mailbox that was made owns both strings, so they are freed only when it was not.
        if (!box) {
            free(display);
            free(addrSpec);
        }
        mailimf_mailbox_list* boxList = nullptr;
        if (box) {
            clist* boxes = clist_new();
            if (boxes && clist_append(boxes, box) == 0) {
                boxList = mailimf_mailbox_list_new(boxes);
                if (!boxList) {
                    mailimf_mailbox_free(box);
                    clist_free(boxes);
                }
            } else {
                mailimf_mailbox_free(box);
                if (boxes) clist_free(boxes);
            }
        }
        mailimf_from* from = boxList ? mailimf_from_new(boxList) : nullptr;
        if (!from && boxList) mailimf_mailbox_list_free(boxList);
        // Each object in the chain owns the one before it. When a step fails, the newest object
        // without an owner is freed, and the null field makes AppendField report the failure. The
        // other header fields follow the same pattern.
        mailimf_field* field = from ? MakeField(MAILIMF_FIELD_FROM, nullptr, from, nullptr, nullptr, nullptr) : nullptr;
        if (!field && from) mailimf_from_free(from);
        ok = AppendField(list, field);
    }
    // To: every recipient.
    if (ok) {
        mailimf_address_list* addresses = NewAddressList(SplitAddresses(m_to.GetText()));
        mailimf_to* to = addresses ? mailimf_to_new(addresses) : nullptr;
        if (!to && addresses) mailimf_address_list_free(addresses);
        mailimf_field* field = to ? MakeField(MAILIMF_FIELD_TO, nullptr, nullptr, nullptr, to, nullptr) : nullptr;
        if (!field && to) mailimf_to_free(to);
        ok = AppendField(list, field);
    }
    // Reply-To: the Reply-To address, else the From address.
    if (ok) {
        std::string reply = CleanAddress(m_replyTo);
        if (reply.empty()) reply = CleanAddress(m_from);
        mailimf_address_list* addresses = NewAddressList(std::vector<std::string>{reply});
        mailimf_reply_to* replyTo = addresses ? mailimf_reply_to_new(addresses) : nullptr;
        if (!replyTo && addresses) mailimf_address_list_free(addresses);
        mailimf_field* field =
            replyTo ? MakeField(MAILIMF_FIELD_REPLY_TO, nullptr, nullptr, replyTo, nullptr, nullptr) : nullptr;
        if (!field && replyTo) mailimf_reply_to_free(replyTo);
        ok = AppendField(list, field);
    }
    // Subject.
    if (ok) {
        qxString clean, encoded;
        StripControls(m_subject.GetText(), clean);
        // A subject too long for one header line ends at a word with "…".
        const std::string whole = CutAtWord(clean.GetText(), kLongestSubject);
        // The subject is cut before it is encoded; a cut in the encoded text could fall inside an
        // encoded word and make it unreadable.
        EncodeHeaderWords(whole.c_str(), encoded);
        char* text = CopyText(encoded.GetText());
        mailimf_subject* subject = text ? mailimf_subject_new(text) : nullptr;
        if (!subject) free(text);
        mailimf_field* field =
            subject ? MakeField(MAILIMF_FIELD_SUBJECT, nullptr, nullptr, nullptr, nullptr, subject) : nullptr;
        if (!field && subject) mailimf_subject_free(subject);
        ok = AppendField(list, field);
    }
    // Date: now, in UTC.
    if (ok) {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        // struct tm counts months from 0 and years from 1900, so January 2024 (0 and 124) is given
        // as 1 and 2024. The last argument is the zone offset, 0 for UTC.
        mailimf_date_time* when = mailimf_date_time_new(utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900, utc.tm_hour,
                                                        utc.tm_min, utc.tm_sec, 0);
        mailimf_orig_date* date = when ? mailimf_orig_date_new(when) : nullptr;
        if (!date && when) mailimf_date_time_free(when);
        mailimf_field* field =
            date ? MakeField(MAILIMF_FIELD_ORIG_DATE, date, nullptr, nullptr, nullptr, nullptr) : nullptr;
        if (!field && date) mailimf_orig_date_free(date);
        ok = AppendField(list, field);
    }
    if (!ok) {
        FreeList(list, mailimf_field_free);
        return 0;
    }
    // On success the list belongs to m_fields, and mailimf_fields_free releases it with its
    // fields.
    m_fields = mailimf_fields_new(list);
    if (!m_fields) {
        FreeList(list, mailimf_field_free);
        return 0;
    }
    if (!BuildBodyParts()) {
        // The fields are not attached to the root yet, so they are freed here; ResetMime would
        // only clear the pointer.
        mailimf_fields_free(m_fields);
        m_fields = nullptr;
        return 0;
    }
    mailmime_set_imf_fields(m_root, m_fields);
    if (mailmime_add_part(m_root, m_alternative) != MAILIMF_NO_ERROR) {
        mailmime_free(m_alternative);
        m_alternative = m_textPart = m_htmlPart = nullptr;
        return 0;  // the fields belong to the root now
    }
    return 1;
}

// Needs a tree from a successful BuildMessage. On failure out stays empty.
int qxMail::WriteMessage(qxString& out) {
    out.Clear();
    // Quoted-printable turns one byte into at most three characters, hence the factor 3; the 4096
    // leave room for the headers. This is only the starting size, as the buffer grows when more is
    // written.
    MMAPString* text = mmap_string_sized_new(m_textBody.GetLength() * 3 + m_htmlBody.GetLength() * 3 + 4096);
    if (!text) return 0;
    int column = 0;
    int ok = mailmime_write_mem(text, &column, m_root) == MAILIMF_NO_ERROR;
    if (ok) {
        std::string message(text->str, text->len);
        UnfoldSubject(message);
        out.SetAs(message.c_str(), static_cast<int>(message.size()));
    }
    mmap_string_free(text);
    return ok;
}

// Gives the text SendMail would hand to the server, without connecting. The message is written
// only when the build succeeded.
int qxMail::BuildMessageText(qxString& out) {
    out.Clear();
    return BuildMessage() && WriteMessage(out);
}

// Builds, writes and delivers the message, and returns 1 on success. m_error is cleared first, so
// after a failure it holds the reason for this call: a general text when building failed, else the
// text from SmtpMail.
int qxMail::SendMail() {
    m_error.Clear();
    if (!BuildMessage()) {
        LogLine(__LINE__, -2, "SendMail: mime creation failed");
        m_error.SetAs("Sending failed, check log file for more info!");
        return 0;
    }
    qxString message;
    if (!WriteMessage(message)) {
        LogLine(__LINE__, -2, "SendMail: mime creation failed");
        m_error.SetAs("Sending failed, check log file for more info!");
        return 0;
    }
    qxString error;
    if (!SmtpMail(message.GetText(), message.GetLength(), error)) {
        m_error.SetAs(error);
        return 0;
    }
    return 1;
}

void qxMail::ResetPlainLoginWarningForTest() { g_plainLoginWarned = 0; }

// libcurl calls this repeatedly for the next piece of the message; returning 0 tells it the
// message is complete. With a 16384-byte buffer a message of 40000 bytes goes out as 16384, 16384
// and 7232 bytes, then 0.
size_t qxMail::ReadCallback(char* buffer, size_t size, size_t count, void* state) {
    ReadState* read = static_cast<ReadState*>(state);
    if (size == 0 || count == 0 || read->done) return 0;
    size_t room = size * count;
    size_t left = read->length - read->position;
    size_t n = left < room ? left : room;
    memcpy(buffer, read->text + read->position, n);
    read->position += n;
    if (read->position >= read->length) read->done = 1;
    return n;
}

int qxMail::SmtpMail(const char* text, size_t length, qxString& error) {
    // An empty message starts out as done, so the first read already reports the end.
    ReadState state{text, length, 0, length == 0};
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogLine(__LINE__, -1, "SmtpMail: curl_easy_init failed ");
        error.SetAs("Sending failed");
        return 0;
    }
    char errorBuffer[CURL_ERROR_SIZE];
    // libcurl writes here only when it has details, so an empty buffer after the transfer means
    // the general text for the code is to be used. The buffer has to exist as long as the handle
    // can use it.
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its timeouts, which do not mix with a program running
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    if (m_auth) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_user.GetText());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_password.GetText());
    }
    qxString host;
    StripControls(m_host.GetText(), host);
    host.Trim();
    // An IPv6 literal goes into the URL in brackets.
    const int bracket = strchr(host.GetText(), ':') != nullptr && host.GetText()[0] != '[';
    qxString url;
    url.Sprintf("%s://%s%s%s:%d", m_ssl ? "smtps" : "smtp", bracket ? "[" : "", host.GetText(), bracket ? "]" : "",
                static_cast<int>(m_port));
    curl_easy_setopt(curl, CURLOPT_URL, url.GetText());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");

    SmtpTrace trace;
    if (m_startTls) {
        // With "tls" the transfer fails when the connection cannot be encrypted, so the login and
        // the message are not sent in clear. The option is read as a long from a variadic call,
        // hence the cast.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else if (!m_ssl && m_auth) {
        // Plain SMTP with a login: encrypt whenever the server offers STARTTLS, and notice
        // when the login had to go out in clear.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &DebugCallback);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &trace);
        // libcurl calls the debug function only in verbose mode; since one is set, the trace goes
        // there and not to stderr.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }
    // The certificate chain and the host name in it are both checked, for smtps and for STARTTLS
    // alike.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    qxString caFile;
    if (m_caFile.GetLength())
        caFile.SetAs(m_caFile);
    else
        qxHttpClient::GetOutboundCaFile(caFile);
    // When neither source names a CA file, libcurl's own default stays in force.
    if (caFile.GetLength()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.GetText());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);

    const std::string from = CleanAddress(m_from);
    // libcurl copies string options, so from and the URL need not be kept for it. The recipient
    // list below is not copied and must stay until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* recipients = nullptr;
    for (const std::string& r : SplitAddresses(m_to.GetText())) {
        curl_slist* next = curl_slist_append(recipients, r.c_str());
        if (next) recipients = next;
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &qxMail::ReadCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    // Makes libcurl send a mail whose text it gets from ReadCallback.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);

    const CURLcode code = curl_easy_perform(curl);

    // exchange returns the old value, so only the first login sent in clear in this process is
    // logged, also when several threads send at once. It stands second in the condition, so an
    // encrypted login does not use up the warning. It is written even when the delivery then
    // failed.
    if (trace.authInClear && !g_plainLoginWarned.exchange(1)) {
        qxString warning;
        warning.Sprintf("SmtpMail: %s:%d offers no STARTTLS; the login was sent without encryption",
                        host.GetText(), static_cast<int>(m_port));
        LogLine(__LINE__, 0, warning.GetText());
    }
    int result = 1;
    if (code != CURLE_OK) {
        // libcurl's detailed text when it gave one, else the code's general text.
        const char* reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        qxString line;
        line.Sprintf("SmtpMail: curl_easy_perform() failed: %s", reason);
        LogLine(__LINE__, -1, line.GetText());
        error.Sprintf("Sending failed: %s", reason);
        result = 0;
    }
    // Freed only after the transfer, as the handle refers to this list while it runs.
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return result;
}
