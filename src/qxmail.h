// qxMail: composes one e-mail (a multipart/alternative message with a plain-text and an HTML
// part, built with libetpan) and delivers it to one SMTP server with libcurl.
//
// Transport (docs/outbound.md): "ssl" gives implicit TLS ("smtps://"), "tls" requires STARTTLS,
// anything else is plain "smtp://" - then, with authentication on, STARTTLS is used whenever
// the server offers it, and a login sent without it is reported once per process run.
// Certificates and host names are verified against the system's CAs plus the file of the INI
// key "Outbound_ca_file". Connecting may take 30 s and the whole delivery 300 s.
//
// Header texts (subject, display names, addresses) lose their control characters (each
// becomes a blank); a subject or display name with bytes outside ASCII is written as RFC 2047
// encoded words (UTF-8, Base64). The subject is written on one header line, not folded; one
// longer than 512 bytes ends after its last whole word with "…".
//
// One object per message and thread: set the texts and the server, call SendMail once, read
// GetErrorText on 0, destroy the object. libcurl's global initialisation is the process's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/qxstring.h"

class qxLogger;
struct mailmime;
struct mailimf_fields;
struct mailmime_content;
struct mailmime_fields;

class qxMail {
public:
    static constexpr long kConnectTimeoutMs = 30000;
    static constexpr long kTotalTimeoutMs = 300000;

    // logger: target of the error lines (null: nothing is logged); server: the monitored
    // server the mail concerns, named in the log lines when not empty (may be null).
    qxMail(qxLogger* logger, const char* server);
    virtual ~qxMail();
    qxMail(const qxMail&) = delete;
    qxMail& operator=(const qxMail&) = delete;

    // SMTP host and port (the caller supplies the default 25).
    void SetServer(const char* host, uint16_t port);
    void SetFromName(const char* name);
    // Reply-To address; empty: the From address.
    void SetReplyTo(const char* address);
    // From address, white space trimmed at both ends.
    void SetFrom(const char* address);
    // Comma-separated recipients; blanks around entries and empty entries are ignored.
    void SetTo(const char* recipients);
    // "ssl" (any case): implicit TLS; "tls" (any case): STARTTLS required; nothing clears a flag.
    void SetSecurity(const char* security);
    // Non-zero: log in with user and password.
    void SetAuth(int on);
    // Bodies: the text (null reads as empty) followed by "\r\n\r\n" and "\r\n".
    void SetTextBody(const char* text);
    void SetHtmlBody(const char* html);
    void SetSubject(const char* subject);
    void SetUser(const char* user);
    // Null leaves the password unchanged.
    void SetPassword(const char* password);

    // Extra CA file (PEM) trusted besides the system's CAs, overriding "Outbound_ca_file";
    // null or "" returns to the setting.
    void SetCaFile(const char* path);
    // Time-outs in milliseconds; 0 or less keeps the default of that one.
    void SetTimeouts(long connectMs, long totalMs);

    // Builds, writes and sends the message. 1 on success; 0 with the error text set
    // ("Sending failed, check log file for more info!", "Sending failed" or
    // "Sending failed: <libcurl's text>") and one log line.
    int SendMail();
    const char* GetErrorText() const { return m_error.GetText(); }

    // The message as SendMail would send it (built anew, with the current date); 1 on
    // success. For tests and diagnostics.
    int BuildMessageText(qxString& out);

    // Header helpers, public for tests: the text with every control character replaced by a
    // blank; and that text as it goes into a header: unchanged when it is ASCII with no word
    // longer than 66 characters, else as
    // UTF-8 Base64 encoded words of at most 75 characters, separated by blanks, never
    // splitting a UTF-8 sequence.
    static void StripControls(const char* text, qxString& out);
    static void EncodeHeaderWords(const char* text, qxString& out);
    // Quoted-printable body text (RFC 2045): CR LF, a lone LF and a lone CR are line breaks
    // (written as CR LF); "=", control characters and bytes above 127 are encoded, as are a
    // blank or tab before a line break or at the end; lines are cut with soft breaks to at
    // most 76 characters. Replaces out.
    static void EncodeQuotedPrintable(const char* data, size_t length, qxString& out);

    // libcurl's upload callback over a ReadState.
    struct ReadState {
        const char* text;
        size_t length;
        size_t position;
        int done;
    };
    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* state);

    // Test hook: the warning about a login sent without encryption may be written again.
    static void ResetPlainLoginWarningForTest();

private:
    int BuildMessage();
    int BuildBodyParts();
    mailmime* CreateTextPart(const char* type, const qxString& body, qxString& encoded);
    mailmime* CreateNewMultiPart(const char* type);
    static mailmime* NewMimePart(mailmime_content* content, mailmime_fields* fields);
    int WriteMessage(qxString& out);
    int SmtpMail(const char* text, size_t length, qxString& error);
    void ResetMime();
    void LogLine(int line, int code, const char* message);

    qxString m_error;
    qxString m_htmlBody;
    qxString m_textBody;
    // The bodies as transferred; the MIME tree refers to them until it is freed.
    qxString m_htmlEncoded;
    qxString m_textEncoded;
    int m_auth = 0;
    qxString m_fromName;
    qxString m_replyTo;
    qxString m_security;
    qxString m_from;
    qxString m_to;
    qxString m_subject;
    qxString m_host;
    qxString m_user;
    qxString m_password;
    uint16_t m_port = 0;
    int m_ssl = 0;
    int m_startTls = 0;
    mailmime* m_alternative = nullptr;
    mailmime* m_textPart = nullptr;
    mailmime* m_htmlPart = nullptr;
    mailmime* m_root = nullptr;
    mailimf_fields* m_fields = nullptr;
    qxLogger* m_logger;
    qxString m_server;
    qxString m_caFile;
    long m_connectTimeoutMs = kConnectTimeoutMs;
    long m_totalTimeoutMs = kTotalTimeoutMs;
};
