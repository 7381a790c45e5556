// The contents the events store builds for the alert senders: mails by recipient key, Slack
// messages by rule kind, PagerDuty events by running index, and the table of notified events
// that the status write-back consumes. Texts are kept raw here; each sender escapes them once
// where they land (HTML in mail bodies, JSON and the form encoding in webhook payloads).
#pragma once

#include <string.h>
#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Keys compared without regard to case ("All" and "all", two spellings of one address).
struct NoCaseKeyLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// The value of a counter that cannot be read is "(n/a)" (any letter case). Alone it says nothing
// about the alert (the figure could not be read this round: the alert is held open); followed by
// " — " and a reason it says the counter no longer applies ("(n/a) — long_query_time is 0"):
// the alert ends, and its notice is of type kEndedType and names that reason.
constexpr char kNotReadable[] = "(n/a)";
constexpr char kNotApplicableDash[] = " \xE2\x80\x94 ";  // " — "
constexpr char kEndedType[] = "Ended";

// True when value is "(n/a)" alone or with a reason.
inline bool IsNotReadable(const char* value) {
    if (!value || strncasecmp(value, kNotReadable, sizeof kNotReadable - 1) != 0) return false;
    const char* rest = value + sizeof kNotReadable - 1;
    return !*rest || strncmp(rest, kNotApplicableDash, sizeof kNotApplicableDash - 1) == 0;
}
// The reason of a "(n/a) — <reason>" value (why, when given); false for any other value,
// "(n/a)" alone and an empty reason included.
inline bool NotApplicableReason(const char* value, std::string* why = nullptr) {
    if (!IsNotReadable(value)) return false;
    const char* rest = value + sizeof kNotReadable - 1;
    if (!*rest || !rest[sizeof kNotApplicableDash - 1]) return false;
    if (why) *why = rest + sizeof kNotApplicableDash - 1;
    return true;
}
inline std::string NotApplicableValue(const std::string& why) {
    return std::string(kNotReadable) + kNotApplicableDash + why;
}
// A notice that ends an alert: its recovery ("Stable") or its end because the counter no longer
// applies (kEndedType).
inline bool EndsAlert(const std::string& type) { return type == "Stable" || type == kEndedType; }

// "<gid>_<cid>" -> the type text of the notified event ("Critical", "Warning", "None", "Stable",
// kEndedType).
using NotifiedEvents = std::map<std::string, std::string, NoCaseKeyLess>;

// One mail: subject, HTML and plain-text body (the sender closes both), the number of events
// and the worst type among its alerting events so far ("Critical", "Warning" or "Stable").
struct MailBody {
    std::string subject;
    std::string html;
    std::string text;
    int count = 0;
    std::string worstType;
};
// "All", "Critical", "Warning" or one counter-level address -> its mail.
using MailDictionary = std::map<std::string, MailBody, NoCaseKeyLess>;

// One Slack message: raw title and attachment text, the event count, whether a Critical or a
// Warning event is in it, and the worst type so far.
struct SlackContent {
    std::string title;
    std::string body;
    int count = 0;
    int hasCritical = 0;
    int hasWarning = 0;
    std::string worstType;
};
// "All", "Critical" or "Warning" -> its message.
using SlackContentDictionary = std::map<std::string, SlackContent, NoCaseKeyLess>;

// One PagerDuty event: the message details (raw), the type text, the client's address and port
// (set by the sender), whether the event is a Stable notice after a Critical or a Warning one
// went out, and the details object's members in order (names and raw values).
struct PagerDutyContent {
    std::string description;
    std::string type;
    std::string host;
    int port = 0;
    // The link to this server ("client_url"); empty: "http://<host>:<port>".
    std::string clientUrl;
    int stableAfterCritical = 0;
    int stableAfterWarning = 0;
    std::vector<std::pair<std::string, std::string>> details;
    // The incident of the alert, one per server and counter: its triggers and reminders fold
    // into one incident and its Stable notice resolves it. Empty for most notices (each its own);
    // a configuration change has one per change set.
    std::string incidentKey;
    int64_t eventTime = 0;  // Unix seconds, 0 when unknown
    // A resolve of the incident whatever the type (a notice that closes its own incident).
    int resolve = 0;
};
// The decimal text of a running index ("0", "1", ... in text order: "10" before "2") -> event.
using PagerDutyContentDictionary = std::map<std::string, PagerDutyContent, NoCaseKeyLess>;

// Slack messages a sender asks for (GetEventsContent flags).
constexpr int kSlackCritical = 1;
constexpr int kSlackWarning = 2;
constexpr int kSlackAll = 8;

class ConnectionDetails;

// The event's time in this machine's local time with its zone as the pages name it
// ("2026-12-13 21:05:09 UTC+01:00", "... UTC" for no offset) and in ISO 8601 ("2026-12-13T21:05:09+01:00"); empty when it cannot be shown.
std::string EventTimeText(int64_t when);
std::string EventTimeIso(int64_t when);
// The identity of one server record: a random token made when the record is made, kept in the
// file "record_id" of its data directory, so a server added later into a directory number that
// a deleted server used has incident keys of its own. Empty for a record made before the file
// existed (its keys keep their form, so incidents they opened stay resolvable).
std::string ServerRecordToken(const std::string& directoryPath);
// Writes a new token for a record made in directoryPath; false (logged) when it cannot be written.
bool CreateServerRecordToken(const std::string& directoryPath, const char* serverName);
// Drops the token the process keeps for directoryPath (its record was deleted).
void ForgetServerRecordToken(const std::string& directoryPath);
// The stable PagerDuty incident key of a server's counter: "qorval/<server>/<gid>_<cid>", where
// <server> is the data directory's name and, for a record with a token, "-" and the token
// ("qorval/0005-3f9a0c21d4e8b761/2_1").
std::string IncidentKey(const ConnectionDetails& server, int groupId, int counterId);
// The incident key of a notice of its own: "qorval/<server>/<what>".
std::string NoticeKey(const ConnectionDetails& server, const std::string& what);
// The incident key of one configuration change set of a server, found at when (Unix seconds):
// "qorval/<server>/config/<when>".
std::string ConfigChangeKey(const ConnectionDetails& server, int64_t when);

// The alert subject template with [$ALERT_TYPE], [$SERVER_NAME], [$MYSQL_HOST] and
// [$MSG_DETAILS] filled in one pass (letter case ignored; filled text is not searched again);
// line breaks become blanks. Null values leave their placeholder as it is.
std::string FillAlertTemplate(const std::string& text, const char* type, const char* serverName, const char* host,
                              const char* details);
