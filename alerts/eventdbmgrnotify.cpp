// EventDBMgr: which events are due for notification on a channel, the mails, traps, Slack
// messages and PagerDuty events made of them, and the per-channel bookkeeping written back once
// a channel delivered.
//
// One selection serves every channel: an event is due when its retry threshold is reached and
// the channel has not notified it at its current severity yet (or, with notify-till-stable, every
// reminder interval), or when it turned Stable after the channel had notified it. Notification
// exceptions and disabled counters are left out.
#include <openssl/rand.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "alerts/eventdbmgr.h"
#include "alerts/valuetext.h"
#include "counters/counter.h"
#include "counters/countermgr.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

constexpr int kChannelPagerDuty = 5;
// The type text of an open alert a user closed by hand (PagerDuty resolves its incident).
const char kClosedByUser[] = "Closed";
// The type text of a recovery a channel owed that is no longer due on it (notify-when-stable
// turned off, the counter disabled or excepted, the alert closed by hand): nothing is sent and
// the write-back clears the channel's debt, so the row need not wait for it.
const char kNoLongerOwed[] = "NoLongerOwed";

// Where the server form turns these notices off, named by the labels the form shows (the
// Servers page's Edit, its Alerts group, the switch).
#define QV_STABLE_SWITCH                                                                                       \
    "To disable this notification, go to \"Servers\" -> \"Edit\" -> \"Alerts\" and un-check the \"Notify when an " \
    "alert is back to stable\" option."

// One blank between words: mail, traps and the pages show it as it stands.
const char kStableAdvice[] =
    "This counter's value was previously above the threshold value, and has now stabilized. " QV_STABLE_SWITCH;

// The advice of an alert that ended because its counter no longer applies: what happened and
// why, never "stabilized" (the value was not read back).
std::string EndedAdvice(const std::string& why) {
    return "This counter's value was previously above the threshold value. The counter no longer applies (" + why +
           "), so its alert has ended; whether the value came back is not known. " QV_STABLE_SWITCH;
}
#undef QV_STABLE_SWITCH

#define QV_SELECTION_COLUMNS                                                                                    \
    "SELECT a.[group_id] as group_id, a.[counter_id] as counter_id, [down_count], [sampling_time_frame], [type], " \
    "[critical_sent], [warning_sent], [grp], [name], [threshold], [value], [alert_cnt], [notify_stable_override], " \
    "[counter_level_mail_to], [counter_level_mail_to_warning], [counter_level_mail_to_critical], "                \
    "[down_count_override], [notify_till_stable_override], [reminder_interval_override], a.[last_seen], "         \
    "a.[first_seen], a.[ignored_timestamp], a.[recovery_owed] FROM [events] a, [group_master] c ,"                \
    "[counter_master] d WHERE "                                                                                   \
    "mail_alert='Yes' COLLATE NOCASE AND ([down_count]=0 OR ([down_count_override] != 0 AND [down_count] >= "     \
    "[down_count_override]) OR ([down_count_override] == 0 AND [down_count] >= ?) ) AND "
#define QV_SELECTION_JOIN "a.group_id =d.group_id AND a.counter_id = d.counter_id AND a.group_id = c.group_id"

// The events a channel may notify: none that a user closed after it opened.
const char kSelection[] =
    QV_SELECTION_COLUMNS "((a.first_seen > ignored_timestamp) OR (ignored_timestamp = 0)) AND " QV_SELECTION_JOIN;
// PagerDuty's also takes the events a user closed: an incident their alert opened is resolved.
const char kPagerDutySelection[] = QV_SELECTION_COLUMNS QV_SELECTION_JOIN;
#undef QV_SELECTION_COLUMNS
#undef QV_SELECTION_JOIN

bool IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

const char* Column(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

std::string Html(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeHTML(0);
    return escaped.GetText();
}

// A due event as the builders see it.
struct DueEvent {
    int groupId = 0;
    int counterId = 0;
    int downCount = 0;
    int critical = 0;  // the channel's critical_sent flag
    int warning = 0;   // the channel's warning_sent flag
    int alerting = 0;
    std::string typeText;
    std::string timeframe;
    std::string group;
    std::string name;
    std::string threshold;
    std::string value;
    std::string advice;
    std::string mailTo;
    std::string mailToWarning;
    std::string mailToCritical;
    std::string unit;      // the counter's unit ("%", "per minute"), empty when it names none
    int64_t lastSeen = 0;  // the round that last updated the event (Unix seconds)

    // The value and threshold as the alerts page shows them ("9.5%", "5%"): the texts of the
    // messages a person reads. Traps and the PagerDuty details keep them raw.
    std::string ShownValue() const { return valuetext::ValueWithUnit(value, unit, group + " - " + name); }
    std::string ShownThreshold() const { return valuetext::RuleText(threshold, unit, name); }
    // A reminder: the channel notified this alert before and sends it again (notify till
    // stable); firstSeen is when the alert's row opened (Unix seconds).
    bool reminder = false;
    int64_t firstSeen = 0;
};

// "since <first seen with its zone>": what a reminder says beside "Reminder".
std::string ReminderSince(const DueEvent& e) {
    return "since " + (e.firstSeen > 0 ? EventTimeText(e.firstSeen) : std::string("(n/a)"));
}

// The channel's member of a per-channel flag column; a NULL column or a text that does not parse
// reads as 0 (the parse error is logged by GetChannelCount).
int ChannelFlag(sqlite3_stmt* stmt, int column, int channel) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return 0;
    return EventDBMgr::GetChannelCount(Column(stmt, column), channel);
}

// The connection of one call: the caller's kept one, or one opened for the call into own (an
// open failure logged under openPrefix).
qxSQLite* EventsFile(const ConnectionDetails& server, qxEvent* stop, EventsConnection* kept,
                     std::unique_ptr<qxSQLite>& own, const char* openPrefix) {
    if (kept) return kept->Get(server, stop);
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "events.data");
    own.reset(new qxSQLite(g_MainLog, nullptr, server.name.GetText()));
    if (!own->Open(path.GetText(), 0, 0)) {
        qxLogError(__FILE__, __LINE__, -1, nullptr, "%s: Unable to open SQLite DB - %s", openPrefix,
                   own->GetErrorText());
        own.reset();
        return nullptr;
    }
    sqlite3_busy_handler(own->GetHandle(), &EventDBMgr::BusyHandler, stop);
    own->KeepWalOnClose();
    return own.get();
}

// Runs the shared selection for channel on the server's events file and hands each due event to
// build. prefix names the caller in the prepare failure ("GetMailDetails"); stopAfterOpen moves
// the first stop test behind the open (the trap builder's order).
bool SelectDueEvents(const ConnectionDetails& server, int channel, const char* prefix, int stopAfterOpen,
                     const char* openPrefix, int withAdvice, NotifiedEvents& notified, qxEvent* stop,
                     EventsConnection* kept, const std::function<void(const DueEvent&)>& build) {
    if (!stopAfterOpen && IsSet(stop)) return false;
    std::unique_ptr<qxSQLite> own;
    qxSQLite* file = EventsFile(server, stop, kept, own, openPrefix);
    if (!file) return false;
    qxSQLite& db = *file;
    if (stopAfterOpen && IsSet(stop)) return false;

    sqlite3_stmt* stmt = nullptr;
    std::string selection = channel == kChannelPagerDuty ? kPagerDutySelection : kSelection;
    // A file without the recoveries' column (from before it) reads NULL: nothing recorded.
    if (!EventDBMgr::HasRecoveryColumn(db, kept)) {
        const std::string column = "a.[recovery_owed]";
        selection.replace(selection.find(column), column.size(), "NULL");
    }
    if (sqlite3_prepare_v2(db.GetHandle(), selection.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(), "%s: Unable to prepare SQLite statement -- %s",
                   prefix, db.GetErrorText());
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_int(stmt, 1, server.notify_down_count);
    CounterMgr* counters = CounterMgr::PeekInstance();

    while (true) {
        if (IsSet(stop)) {
            sqlite3_finalize(stmt);
            return false;
        }
        if (sqlite3_step(stmt) != SQLITE_ROW) break;  // the end, or a failed step: what is built stays
        const int D = sqlite3_column_int(stmt, 2);
        const int T = sqlite3_column_int(stmt, 4);
        const int A = EventDBMgr::GetChannelCount(Column(stmt, 11), channel);
        const int C = ChannelFlag(stmt, 5, channel);
        const int W = ChannelFlag(stmt, 6, channel);

        int notifyStable = server.notify_back_up;
        const char* stableOverride = Column(stmt, 12);
        if (strcmp(stableOverride, "No") == 0) notifyStable = 0;
        if (strcmp(stableOverride, "Yes") == 0) notifyStable = 1;
        const int retryOverride = sqlite3_column_int(stmt, 16);
        const int R = retryOverride != 0 ? retryOverride : server.notify_down_count;
        int tillStable = server.notify_till_stable;
        const char* tillOverride = Column(stmt, 17);
        if (strcmp(tillOverride, "No") == 0) tillStable = 0;
        if (strcmp(tillOverride, "Yes") == 0) tillStable = 1;

        if (D == -1) continue;
        const int groupId = sqlite3_column_int(stmt, 0);
        const int counterId = sqlite3_column_int(stmt, 1);
        char key[32];
        snprintf(key, sizeof key, "%d_%d", groupId, counterId);
        // A Stable row records which channels owe its recovery (rows from before that record,
        // NULL, are sent once as before): a channel that delivered it, or never owed it, has
        // nothing more to send; one that owes it but would no longer send it clears its debt.
        const bool owedRecorded = D == 0 && sqlite3_column_type(stmt, 22) != SQLITE_NULL;
        const bool owes = owedRecorded && ChannelFlag(stmt, 22, channel) >= 1;
        if (owedRecorded && !owes) continue;
        auto noLongerOwed = [&] {
            if (owes) notified[key] = kNoLongerOwed;
        };
        const int64_t ignored = sqlite3_column_int64(stmt, 21);
        const bool closedByUser = ignored != 0 && sqlite3_column_int64(stmt, 20) <= ignored;
        // Only PagerDuty's selection returns events a user closed, and only those whose trigger
        // went out matter: an open one resolves its incident, once (the write-back sets the
        // channel's count back to 0, so a reopened alert triggers again); one that turned
        // Stable before that resolve went out takes the Stable rule.
        if (closedByUser && (channel != kChannelPagerDuty || A < 1)) {
            noLongerOwed();
            continue;
        }
        const bool closeResolve = closedByUser && D >= 1;
        bool reminder = false;
        if (closeResolve) {
            // Due: the resolve of the incident its trigger opened.
        } else if (D == 0) {
            // PagerDuty resolves the incident it opened, with or without back-to-normal notices.
            if ((!notifyStable && channel != kChannelPagerDuty) || A < 1) {
                noLongerOwed();
                continue;
            }
        } else if (!tillStable) {
            if (A > 0 && ((C == 1 && T == 3) || (W == 1 && T == 2))) continue;
        } else if (A >= 1) {
            // Reminders every I rounds after the retry threshold; an override of 0 takes the
            // server's interval, and 0 there means no reminders at all.
            const int override = sqlite3_column_int(stmt, 18);
            const int I = override != 0 ? override : server.reminder_interval;
            if (I <= 0 || (D - R) % I != 0) continue;
            reminder = true;
        }

        // A value the server does not have is no alert; the recovery of an alert that went out
        // (or the close of one) goes out whatever its value reads.
        const char* value = Column(stmt, 10);
        if (D != 0 && !closeResolve && strcasecmp(value, "(n/a)") == 0) continue;

        DueEvent e;
        e.groupId = groupId;
        e.counterId = counterId;
        e.downCount = D;
        e.critical = C;
        e.warning = W;
        e.alerting = D != 0 && !closeResolve;
        std::string endedWhy;
        const bool ended = D == 0 && NotApplicableReason(value, &endedWhy);
        e.typeText = closeResolve ? kClosedByUser
                     : ended      ? kEndedType
                     : D == 0     ? "Stable"
                                  : EventDBMgr::GetAlertTypeName(T);

        if (!counters) continue;
        if (!counters->IsCounterEnabledForServer(e.groupId, e.counterId, server.group_configuration.GetText())) {
            noLongerOwed();
            continue;
        }
        qxDictionary details(0, qxDictionary::DeleteEntry);
        counters->GetCounterDetails(e.groupId, e.counterId, details);
        if (!details.Find("AlertCondition") || !details.Find("MailAlert") ||
            !counters->IsNotificationEnabled(e.groupId, e.counterId, server)) {
            noLongerOwed();
            continue;
        }

        notified[key] = e.typeText;

        if (withAdvice) {
            if (D != 0) {
                auto* advice = static_cast<SourcePart*>(details.Find("AdviceText"));
                if (advice) e.advice = advice->text.GetText();
            } else {
                e.advice = ended ? EndedAdvice(endedWhy) : kStableAdvice;
            }
        }
        e.timeframe = Column(stmt, 3);
        e.group = Column(stmt, 7);
        e.name = Column(stmt, 8);
        e.threshold = Column(stmt, 9);
        e.value = value;
        e.reminder = reminder;
        e.firstSeen = sqlite3_column_int64(stmt, 20);
        e.mailTo = Column(stmt, 13);
        e.mailToWarning = Column(stmt, 14);
        e.mailToCritical = Column(stmt, 15);
        if (auto* unit = static_cast<SourcePart*>(details.Find("YAxisUnit")))
            e.unit = valuetext::UnitOf(unit->text.GetText());
        e.lastSeen = sqlite3_column_int64(stmt, 19);
        build(e);
    }
    sqlite3_finalize(stmt);
    return true;
}

// Every CR LF, CR and LF becomes one blank.
void FlattenLines(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += ' ';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    text.swap(out);
}

std::string AlertSubjectTemplate() {
    qxString subject;
    if (g_ConfigMgr) g_ConfigMgr->GetAlertSubject(subject);
    else subject.SetAs(kDefaultAlertSubject);
    return subject.GetText();
}

// "<group>: <counter>", with " - <value>" (as the page shows it) unless the value holds both "<"
// and ">"; a reminder opens with "Reminder (since <first seen>): ".
std::string MessageDetails(const DueEvent& e) {
    std::string details = (e.reminder ? "Reminder (" + ReminderSince(e) + "): " : std::string()) + e.group + ": " + e.name;
    if (e.value.find('<') == std::string::npos || e.value.find('>') == std::string::npos)
        details += " - " + e.ShownValue();
    return details;
}

// The worst type of a gathered message after one more event.
std::string WorstType(const std::string& before, const DueEvent& e) {
    if (before == "Critical" || (e.alerting && e.typeText == "Critical")) return "Critical";
    if (before == "Warning" || (e.alerting && e.typeText == "Warning")) return "Warning";
    // Ended only when every event of the message ended so.
    if (before == kEndedType && e.typeText == kEndedType) return kEndedType;
    return "Stable";
}

// The subject or title of a message after one more event (count already incremented).
std::string MessageTitle(const ConnectionDetails& server, const std::string& type, const std::string& details) {
    return FillAlertTemplate(AlertSubjectTemplate(), type.c_str(), server.name.GetText(), server.mysql.GetHost(),
                             details.c_str());
}

std::string CountText(int count) { return std::to_string(count) + " Events"; }

const char kRowStart[] =
    "<tr style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;padding-bottom:4px;"
    "background-color:#CCCDDD;\"><td colspan=2>";
const char kCell[] =
    "<td style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;padding-bottom:4px;"
    "background-color:#DDDDDD;white-space:nowrap;\"><b>";
const char kCellValue[] = "</b></td><td style=\"background-color:#EEEEEE;\">";

// Appends the HTML piece and the text piece.
struct Bodies {
    MailBody& mail;
    void Add(const char* html, const char* text) {
        mail.html += html;
        mail.text += text;
    }
    // One "label: value" line of the text body.
    void Line(const char* label, const std::string& value) { mail.text += std::string(label) + ": " + value + "\r\n"; }
};

void AddEventToMail(const ConnectionDetails& server, const DueEvent& e, MailBody& mail, int briefMail) {
    Bodies b{mail};
    const bool first = mail.count == 0;
    if (first) {
        mail.count = 1;
        mail.worstType = e.typeText;
        b.Add("<html><head></head>                                        <body><table width=\"100%\" "
              "cellspacing=\"0\" cellpadding=\"3\" style=\"border: 1px solid #000000;\" border=\"1\" rules=\"all\">",
              "");
        // The text body says the same as the HTML table, one "label: value" line per field.
        b.Add("<tr style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;"
              "padding-bottom:4px;background-color:#CCCCCD;\"><td colspan=\"2\"><center>Server:&nbsp;<b>",
              "");
        mail.html += Html(server.name.GetText());
        b.Line("Server", server.name.GetText());
        b.Add("</b>", "");
        if (server.tags.GetLength()) {
            b.Add(", Tag(s):&nbsp;<b>", "");
            mail.html += Html(server.tags.GetText());
            b.Line("Tag(s)", server.tags.GetText());
            b.Add("</b></center></td></tr>", "");
        }
        mail.subject = MessageTitle(server, e.typeText, MessageDetails(e));
        b.Add(kRowStart, "");
        b.Add("MySQL Host: <b>", "");
        mail.html += Html(server.mysql.GetHost());
        b.Line("MySQL Host", server.mysql.GetHost());
        b.Add(kRowStart, "");
        b.Add("Sampling timeframe: <b>", "");
        mail.html += Html(e.timeframe);
        b.Line("Sampling timeframe", e.timeframe);
        b.Add("</b></td></tr>", "");
        if (e.lastSeen > 0) {
            const std::string when = EventTimeText(e.lastSeen);
            b.Add(kRowStart, "");
            b.Add("Time: <b>", "");
            mail.html += Html(when);
            b.Line("Time", when);
            b.Add("</b></td></tr>", "");
        }
    } else {
        ++mail.count;
        mail.worstType = WorstType(mail.worstType, e);
        mail.subject = MessageTitle(server, mail.worstType, CountText(mail.count));
        b.Add("<tr><td colspan=\"2\" style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;"
              "text-align:left;padding-bottom:4px;background-color:#FFFFFF;\"></td></tr>",
              "");
    }
    const std::string nameRow = std::string("</td></tr><tr>") + kCell + "Name" + kCellValue;
    const std::string groupRow = std::string("</td></tr><tr>") + kCell + "Group" + kCellValue;
    const std::string typeRow = std::string("<tr>") + kCell + "Type" + kCellValue;
    const std::string timeRow = std::string("<tr>") + kCell + "Time" + kCellValue;
    const std::string thresholdRow = std::string("<tr>") + kCell + "Threshold" + kCellValue;
    const std::string valueRow = std::string("<tr>") + kCell + "Value" + kCellValue;
    const std::string adviceRow = std::string("</td></tr>") + kCell + "Advice" + kCellValue;
    b.Add("", "\r\n");
    b.Add(nameRow.c_str(), "");
    mail.html += Html(e.name);
    b.Line("Name", e.name);
    b.Add(groupRow.c_str(), "");
    mail.html += Html(e.group);
    b.Line("Group", e.group);
    b.Add(typeRow.c_str(), "");
    mail.html += Html(e.typeText);
    b.Line("Type", e.typeText);
    b.Add("</td></tr>", "");
    // A reminder says so, and since when the alert is open.
    if (e.reminder) {
        const std::string reminderRow = std::string("<tr>") + kCell + "Reminder" + kCellValue;
        b.Add(reminderRow.c_str(), "");
        mail.html += Html(ReminderSince(e));
        b.Line("Reminder", ReminderSince(e));
        b.Add("</td></tr>", "");
    }
    // The header's time is the first event's; every further event of the mail states its own
    // (a recovery, a delta round or a retried delivery are rounds of their own).
    if (!first && e.lastSeen > 0) {
        const std::string when = EventTimeText(e.lastSeen);
        b.Add(timeRow.c_str(), "");
        mail.html += Html(when);
        b.Line("Time", when);
        b.Add("</td></tr>", "");
    }
    if (!e.threshold.empty()) {
        const std::string threshold = e.ShownThreshold();
        b.Add(thresholdRow.c_str(), "");
        mail.html += Html(threshold);
        b.Line("Threshold", threshold);
        b.Add("</td></tr>", "");
    }
    const std::string value = e.ShownValue();
    b.Add(valueRow.c_str(), "");
    mail.html += Html(value);
    b.Line("Value", value);
    if (!briefMail) {
        b.Add(adviceRow.c_str(), "");
        mail.html += Html(e.advice);
        b.Line("Advice", e.advice);
        b.Add("</td></tr>", "");
    }
}

// The addresses of a list text: split at ",", blanks dropped, empty pieces left out.
std::vector<std::string> Addresses(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    for (char c : list) {
        if (c == ',') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// Whole addresses compared without regard to case.
bool InList(const std::string& address, const std::string& list) {
    for (const std::string& item : Addresses(list))
        if (strcasecmp(item.c_str(), address.c_str()) == 0) return true;
    return false;
}

// Counter-level recipients: kind 1 the counter's own list, 2 its Critical list, 3 its Warning list.
void AddEventForCounterRecipients(const ConnectionDetails& server, const DueEvent& e, int kind, const std::string& list,
                                  MailDictionary& mails, const std::string& all, const std::string& critical,
                                  const std::string& warning) {
    const std::string& type = e.typeText;
    for (const std::string& address : Addresses(list)) {
        bool add = true;
        if (kind == 1) {
            if (type == "Critical") add = !InList(address, all) && !InList(address, critical);
            else if (type == "Warning") add = !InList(address, all) && !InList(address, warning);
            else if (EndsAlert(type))
                add = !InList(address, all) && !(e.warning && InList(address, warning)) &&
                      !(e.critical && InList(address, critical));
        } else if (kind == 2) {
            if (InList(address, all)) add = false;
            else if (type == "Critical") add = !InList(address, critical);
            else if (EndsAlert(type)) add = e.critical && !InList(address, critical);
        } else {
            if (InList(address, all)) add = false;
            else if (type == "Warning") add = !InList(address, warning);
            else if (EndsAlert(type)) add = e.warning && !InList(address, warning);
        }
        if (add) AddEventToMail(server, e, mails[address], server.send_brief_email);
    }
}

// The per-channel JSON text with the channel's member incremented (increment 1), set to 1
// (increment 0) or set to 0 (increment -1); a text that is no JSON object starts from an empty
// object.
std::string ChannelObjectWith(const char* json, int channel, int increment) {
    const char* key = EventDBMgr::GetChannelName(channel);
    qxJson parsed, fresh;
    int32_t old = 0;
    const bool parsedOk = json && *json && parsed.Parse(json);
    if (parsedOk) parsed.GetInt(key, old);
    qxJson* target = parsedOk ? &parsed : &fresh;
    const int32_t value = increment > 0 ? old + 1 : increment == 0 ? 1 : 0;
    if (!target->SetInt(key, value)) {  // the text held no object
        target = &fresh;
        fresh.SetInt(key, value);
    }
    qxJson& doc = *target;
    qxString text;
    doc.GetText(text);
    std::string out = text.GetText();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

std::string FillAlertTemplate(const std::string& text, const char* type, const char* serverName, const char* host,
                              const char* details) {
    const std::pair<const char*, const char*> fills[] = {
        {"[$ALERT_TYPE]", type}, {"[$SERVER_NAME]", serverName}, {"[$MYSQL_HOST]", host}, {"[$MSG_DETAILS]", details}};
    std::string out;
    out.reserve(text.size() + 64);
    size_t i = 0;
    while (i < text.size()) {
        const std::pair<const char*, const char*>* hit = nullptr;
        if (text[i] == '[')
            for (const auto& fill : fills)
                if (fill.second && strncasecmp(text.c_str() + i, fill.first, strlen(fill.first)) == 0) {
                    hit = &fill;
                    break;
                }
        if (hit) {
            out += hit->second;
            i += strlen(hit->first);
        } else {
            out += text[i++];
        }
    }
    FlattenLines(out);
    return out;
}

std::string EventTimeText(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::string();
    char text[64];
    if (!strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local)) return std::string();
    // The zone as the pages name it: "UTC", "UTC+01:00".
    qxString zone;
    AppendZoneName(local.tm_gmtoff, zone);
    return std::string(text) + zone.GetText();
}

std::string EventTimeIso(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::string();
    char text[64];
    if (!strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local)) return std::string();
    std::string out = text;
    if (out.size() >= 4 && isdigit(static_cast<unsigned char>(out.back()))) out.insert(out.size() - 2, ":");
    return out;
}

namespace {

// The tokens read or made, by directory path.
std::mutex& TokenLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, std::string>& Tokens() {
    static std::map<std::string, std::string>* tokens = new std::map<std::string, std::string>;
    return *tokens;
}
const char kRecordTokenFile[] = "record_id";

std::string TokenPath(const std::string& directoryPath) {
    std::string path = directoryPath;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/" + kRecordTokenFile;
}

// "qorval/<server>/": the server's data directory name (it keeps its name through a rename of
// the server; the server's name when it has none), with "-<token>" for a record with a token.
std::string ServerKey(const ConnectionDetails& server) {
    std::string id = server.directoryPath.GetText();
    while (!id.empty() && id.back() == '/') id.pop_back();
    const size_t slash = id.rfind('/');
    if (slash != std::string::npos) id.erase(0, slash + 1);
    if (id.empty()) id = server.name.GetText();
    else {
        const std::string token = ServerRecordToken(server.directoryPath.GetText());
        if (!token.empty()) id += "-" + token;
    }
    return "qorval/" + id + "/";
}

}  // namespace

std::string ServerRecordToken(const std::string& directoryPath) {
    if (directoryPath.empty()) return std::string();
    const std::string path = TokenPath(directoryPath);
    std::lock_guard<std::mutex> guard(TokenLock());
    auto known = Tokens().find(path);
    if (known != Tokens().end()) return known->second;
    std::string token;
    if (FILE* in = fopen(path.c_str(), "rb")) {
        char text[64] = {0};
        const size_t n = fread(text, 1, sizeof text - 1, in);
        fclose(in);
        for (size_t i = 0; i < n && isxdigit(static_cast<unsigned char>(text[i])); ++i) token += text[i];
    }
    // A directory without the file (a record from before it, or none yet) is asked again later.
    if (!token.empty()) Tokens()[path] = token;
    return token;
}

bool CreateServerRecordToken(const std::string& directoryPath, const char* serverName) {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        qxLogError(__FILE__, __LINE__, -1, serverName, "Unable to make the record identity: no randomness");
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token += kHex[c >> 4];
        token += kHex[c & 15];
    }
    const std::string path = TokenPath(directoryPath);
    const std::string temporary = path + ".new";
    FILE* out = fopen(temporary.c_str(), "wb");
    bool ok = out && fwrite(token.data(), 1, token.size(), out) == token.size();
    if (out && fclose(out) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        const int err = errno;
        unlink(temporary.c_str());
        qxLogError(__FILE__, __LINE__, err, serverName, "Unable to write the record identity %s", path.c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(TokenLock());
    Tokens()[path] = token;
    return true;
}

void ForgetServerRecordToken(const std::string& directoryPath) {
    std::lock_guard<std::mutex> guard(TokenLock());
    Tokens().erase(TokenPath(directoryPath));
}

std::string IncidentKey(const ConnectionDetails& server, int groupId, int counterId) {
    return ServerKey(server) + std::to_string(groupId) + "_" + std::to_string(counterId);
}

std::string NoticeKey(const ConnectionDetails& server, const std::string& what) { return ServerKey(server) + what; }

std::string ConfigChangeKey(const ConnectionDetails& server, int64_t when) {
    return ServerKey(server) + "config/" + std::to_string(when);
}

const char* EventDBMgr::GetChannelName(int channel) {
    switch (channel) {
    case 1: return "SMTP";
    case 2: return "SNMP";
    case 3: return "SYSLOG";
    case 4: return "SLACK";
    case 5: return "PAGERDUTY";
    default: return "";
    }
}

const char* EventDBMgr::GetAlertTypeName(int type) {
    return type == 3 ? "Critical" : type == 2 ? "Warning" : "None";
}

int EventDBMgr::GetChannelCount(const char* json, int channel) {
    if (!json || !*json) return 0;
    qxJson doc;
    if (!doc.Parse(json)) {
        qxString error;
        doc.GetError(error);
        qxLogError(__FILE__, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    int32_t count = 0;
    return doc.GetInt(GetChannelName(channel), count) ? count : 0;
}

void EventDBMgr::IncrementChannelCount(std::string& json, int channel) {
    json = ChannelObjectWith(json.c_str(), channel, 1);
}

void EventDBMgr::FormatTrapVariable(const char* format, const char* name, const char* value, std::string& out) {
    qxString text(format ? format : "");
    text.ReplaceAll("[$name]", name ? name : "");
    text.ReplaceAll("[$value]", value ? value : "");
    out = text.GetText();
}

bool EventDBMgr::GetMailDetails(const ConnectionDetails& server, MailDictionary& mails, NotifiedEvents& notified,
                                const char* allList, const char* criticalList, const char* warningList,
                                qxEvent* stop, EventsConnection* kept) {
    const std::string all = allList ? allList : "";
    const std::string critical = criticalList ? criticalList : "";
    const std::string warning = warningList ? warningList : "";
    return SelectDueEvents(server, 1, "GetMailDetails", 0, "UpdateEventTable", 1, notified, stop, kept,
                           [&](const DueEvent& e) {
                               const int brief = server.send_brief_email;
                               AddEventToMail(server, e, mails["All"], brief);
                               const bool stable = EndsAlert(e.typeText);
                               if (!critical.empty() && (e.typeText == "Critical" || (stable && e.critical)))
                                   AddEventToMail(server, e, mails["Critical"], brief);
                               if (!warning.empty() && (e.typeText == "Warning" || (stable && e.warning)))
                                   AddEventToMail(server, e, mails["Warning"], brief);
                               if (!e.mailTo.empty())
                                   AddEventForCounterRecipients(server, e, 1, e.mailTo, mails, all, critical, warning);
                               if (!e.mailToCritical.empty() && e.typeText != "Warning")
                                   AddEventForCounterRecipients(server, e, 2, e.mailToCritical, mails, all, critical,
                                                                warning);
                               if (!e.mailToWarning.empty() && e.typeText != "Critical")
                                   AddEventForCounterRecipients(server, e, 3, e.mailToWarning, mails, all, critical,
                                                                warning);
                           });
}

bool EventDBMgr::GetTrapDetails(const ConnectionDetails& server, qxSnmpSession& session, NotifiedEvents& notified,
                                qxEvent* stop, EventsConnection* kept) {
    return SelectDueEvents(
        server, 2, "GetTrapDetails", 1, "UpdateEventTable", 1, notified, stop, kept, [&](const DueEvent& e) {
            session.NewTrap();
            AlertTrapFields fields;
            fields.timeframe = e.timeframe;
            fields.type = e.typeText;
            fields.group = e.group;
            fields.monitor = e.name;
            fields.value = e.value;
            fields.threshold = e.threshold;
            fields.advice = e.advice;
            fields.when = e.lastSeen;
            AddAlertTrapVariables(server, fields, session);
            // A reminder carries one more variable, N = 32 "Reminder": "since <first seen>".
            if (e.reminder) {
                SnmpDetails snmp;
                if (g_ConfigMgr) g_ConfigMgr->GetSnmpDetails(snmp);
                const std::string format =
                    snmp.snmp_format.GetLength() ? snmp.snmp_format.GetText() : "[$NAME]: [$VALUE]";
                std::string text;
                FormatTrapVariable(format.c_str(), "Reminder", ReminderSince(e).c_str(), text);
                const uint32_t oid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, 32, 0};
                session.AddVariable(oid, sizeof oid / sizeof oid[0], kSnmpTypeOctetString, text.c_str());
            }
        });
}

void EventDBMgr::AddAlertTrapVariables(const ConnectionDetails& server, const AlertTrapFields& f,
                                       qxSnmpSession& session) {
    SnmpDetails snmp;
    if (g_ConfigMgr) g_ConfigMgr->GetSnmpDetails(snmp);
    // The format is placed into the trap as it is: a trap variable is no JSON text.
    std::string format = snmp.snmp_format.GetLength() ? snmp.snmp_format.GetText() : "[$NAME]: [$VALUE]";
    const std::string tags = server.tags.GetLength() ? server.tags.GetText() : "Not Tagged";
    const struct {
        const char* name;
        uint32_t n;
        const std::string value;
    } variables[] = {
        {"Server", 1, server.name.GetText()},
        {"MySQL Host", 22, server.mysql.GetHost()},
        {"Tag(s)", 23, tags},
        {"Sampling timeframe", 2, f.timeframe},
        {"Type", 3, f.type},
        {"Group", 4, f.group},
        {"Monitor", 5, f.monitor},
        {"Value", 6, f.value},
        {"Threshold", 7, f.threshold},
        {"Advice", 8, f.advice},
        {"Time", 26, f.when > 0 ? EventTimeText(f.when) : std::string()},
    };
    for (const auto& v : variables) {
        if (v.n == 26 && v.value.empty()) continue;
        const uint32_t oid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, v.n, 0};
        std::string text;
        FormatTrapVariable(format.c_str(), v.name, v.value.c_str(), text);
        session.AddVariable(oid, sizeof oid / sizeof oid[0], kSnmpTypeOctetString, text.c_str());
    }
}

bool EventDBMgr::GetEventsContent(const ConnectionDetails& server, NotifiedEvents& notified,
                                  SlackContentDictionary* slack, PagerDutyContentDictionary* pagerDuty, int flags,
                                  qxEvent* stop, EventsConnection* kept) {
    const int channel = slack ? 4 : 5;
    int index = 0;
    return SelectDueEvents(
        server, channel, "GetEventsContent", 0, "GetEventsContent", 0, notified, stop, kept, [&](const DueEvent& e) {
            const bool stable = EndsAlert(e.typeText);
            if (slack) {
                auto add = [&](SlackContent& m) {
                    const bool first = m.count == 0;
                    if (first) {
                        m.count = 1;
                        m.worstType = e.typeText;
                        m.body = std::string("Server: ") + server.name.GetText() + "\n";
                        if (server.tags.GetLength()) m.body += std::string("Tag: ") + server.tags.GetText() + "\n";
                        m.title = MessageTitle(server, e.typeText, MessageDetails(e));
                        m.body += std::string("MySQL Host: ") + server.mysql.GetHost() + "\n";
                        m.body += "Sampling timeframe: " + e.timeframe + "\n";
                        if (e.lastSeen > 0) m.body += "Time: " + EventTimeText(e.lastSeen) + "\n";
                        m.body += "\n";
                    } else {
                        ++m.count;
                        m.worstType = WorstType(m.worstType, e);
                        m.title = MessageTitle(server, m.worstType, CountText(m.count));
                    }
                    m.body += "Monitor Name: " + e.name + "\n";
                    m.body += "Group: " + e.group + "\n";
                    m.body += "Type: " + e.typeText + "\n";
                    if (e.reminder) m.body += "Reminder: " + ReminderSince(e) + "\n";
                    // The first event's time is the body's "Time:" line; a further one states its own.
                    if (!first && e.lastSeen > 0) m.body += "Time: " + EventTimeText(e.lastSeen) + "\n";
                    if (e.typeText == "Critical") m.hasCritical = 1;
                    if (e.typeText == "Warning") m.hasWarning = 1;
                    if (!e.threshold.empty()) m.body += "Threshold: " + e.ShownThreshold() + "\n";
                    m.body += "Value: " + e.ShownValue() + "\n\n";
                };
                if (flags & kSlackAll) add((*slack)["All"]);
                if ((flags & kSlackCritical) && (e.typeText == "Critical" || (stable && e.critical)))
                    add((*slack)["Critical"]);
                if ((flags & kSlackWarning) && (e.typeText == "Warning" || (stable && e.warning)))
                    add((*slack)["Warning"]);
                return;
            }
            if (!pagerDuty) return;
            PagerDutyContent content;
            // The summary a person reads shows the value as the page does; the details keep the
            // raw figures that a rule of the receiving service may compare.
            content.description = (e.reminder ? "Reminder (" + ReminderSince(e) + "): " : std::string()) + e.group +
                                  ": " + e.name + " - " + e.ShownValue();
            content.details.emplace_back("Server Name", server.name.GetText());
            content.details.emplace_back("Group Name", e.group);
            content.details.emplace_back("Counter Name", e.name);
            content.details.emplace_back("Value", e.value);
            content.details.emplace_back("Alert Type", e.typeText);
            if (e.reminder) content.details.emplace_back("Reminder", ReminderSince(e));
            if (!e.threshold.empty()) content.details.emplace_back("Threshold", e.threshold);
            content.details.emplace_back("Sampling Time Frame", e.timeframe);
            if (e.lastSeen > 0) content.details.emplace_back("Time", EventTimeText(e.lastSeen));
            content.eventTime = e.lastSeen;
            content.incidentKey = IncidentKey(server, e.groupId, e.counterId);
            content.type = e.typeText;
            // An alert that ended because its counter no longer applies resolves its incident.
            content.resolve = e.typeText == kEndedType ? 1 : 0;
            // A recovery or a close goes to the rules that had the alert's trigger.
            const bool ends = stable || e.typeText == kClosedByUser;
            content.stableAfterCritical = ends && e.critical ? 1 : 0;
            content.stableAfterWarning = ends && e.warning ? 1 : 0;
            (*pagerDuty)[std::to_string(index++)] = std::move(content);
        });
}

bool EventDBMgr::UpdateNotifyStatusInEventTable(const ConnectionDetails& server, const NotifiedEvents& notified,
                                                int channel, qxEvent* stop, EventsConnection* kept) {
    if (notified.empty()) return false;
    const char* name = server.name.GetText();
    std::unique_ptr<qxSQLite> own;
    qxSQLite* file = EventsFile(server, stop, kept, own, "UpdateNotifyStatusInEventTable");
    if (!file) return false;
    qxSQLite& db = *file;

    static const char kCurrent[] =
        " WHERE [group_id]=? AND [counter_id]=? AND  last_seen = (SELECT MAX(last_seen) FROM [events] WHERE "
        "[group_id]=? AND [counter_id]=?)";
    // The lookup and the three forms of the update (no flag, the Critical flag, the Warning
    // flag), each prepared once for the whole write-back.
    const std::string sqls[] = {
        std::string("select [alert_cnt],[critical_sent],[warning_sent],[recovery_owed] from [events]") + kCurrent,
        std::string("UPDATE [events] SET [alert_cnt]=?, [recovery_owed]=? ") + kCurrent,
        std::string("UPDATE [events] SET [alert_cnt]=?, [recovery_owed]=?, [critical_sent]=? ") + kCurrent,
        std::string("UPDATE [events] SET [alert_cnt]=?, [recovery_owed]=?, [warning_sent]=? ") + kCurrent,
    };
    // One transaction: every counted notification of the channel, or none. A file from before
    // the recoveries' record gets its column in it.
    if (!HandleTransaction(db, "BEGIN IMMEDIATE TRANSACTION", &server, stop)) {
        qxLogError(__FILE__, __LINE__, -1, name, "UpdateNotifyStatusInEventTable: Error updating event table for server %s",
                   name);
        return false;
    }
    if (!AddRecoveryColumn(db, kept)) {
        HandleTransaction(db, "ROLLBACK TRANSACTION", &server, stop);
        return false;
    }
    sqlite3_stmt* stmts[4] = {nullptr, nullptr, nullptr, nullptr};
    struct Finalize {
        sqlite3_stmt** stmts;
        ~Finalize() {
            for (int i = 0; i < 4; ++i) sqlite3_finalize(stmts[i]);
        }
    } finalize{stmts};
    for (int i = 0; i < 4; ++i)
        if (sqlite3_prepare_v2(db.GetHandle(), sqls[i].c_str(), -1, &stmts[i], nullptr) != SQLITE_OK) {
            qxLogError(__FILE__, __LINE__, -1, name,
                       "UpdateNotifyStatusInEventTable: Unable to prepare SQLite statement -- %s", db.GetErrorText());
            HandleTransaction(db, "ROLLBACK TRANSACTION", &server, stop);
            return false;
        }
    sqlite3_stmt* lookup = stmts[0];
    bool ok = true;
    for (const auto& entry : notified) {
        const int gid = atoi(entry.first.c_str());
        const size_t sep = entry.first.find('_');
        const int cid = sep == std::string::npos ? 0 : atoi(entry.first.c_str() + sep + 1);
        sqlite3_bind_int(lookup, 1, gid);
        sqlite3_bind_int(lookup, 2, cid);
        sqlite3_bind_int(lookup, 3, gid);
        sqlite3_bind_int(lookup, 4, cid);
        const int rc = sqlite3_step(lookup);
        if (rc != SQLITE_ROW) {
            sqlite3_reset(lookup);
            if (rc == SQLITE_DONE) continue;  // no current row: nothing to count
            qxLogError(__FILE__, __LINE__, -1, name,
                       "UpdateNotifyStatusInEventTable: Error updating event table for server %s", name);
            ok = false;
            break;
        }
        std::string count = Column(lookup, 0);
        // A resolved incident of an alert closed by hand: the channel's count starts over, so the
        // close resolves once and a reopened alert triggers again.
        if (entry.second == kClosedByUser) count = ChannelObjectWith(count.c_str(), channel, -1);
        else if (entry.second != kNoLongerOwed) IncrementChannelCount(count, channel);
        int form = 0;
        std::string flagText;
        if (entry.second == "Critical" || entry.second == "Warning") {
            const char* old = Column(lookup, entry.second == "Critical" ? 1 : 2);
            form = entry.second == "Critical" ? 2 : 3;
            flagText = ChannelObjectWith(strchr(old, '{') ? old : "", channel, 0);
        }
        // A recovery delivered (or no longer due) is no longer owed by the channel; a row that
        // records nothing (from before the record) keeps NULL.
        const bool owedRecorded = sqlite3_column_type(lookup, 3) != SQLITE_NULL;
        std::string owed = Column(lookup, 3);
        if (owedRecorded && (EndsAlert(entry.second) || entry.second == kNoLongerOwed) &&
            GetChannelCount(owed.c_str(), channel) != 0)
            owed = ChannelObjectWith(owed.c_str(), channel, -1);
        sqlite3_reset(lookup);

        sqlite3_stmt* update = stmts[1 + (form ? form - 1 : 0)];
        int p = 1;
        sqlite3_bind_text(update, p++, count.c_str(), static_cast<int>(count.size()), SQLITE_TRANSIENT);
        if (owedRecorded)
            sqlite3_bind_text(update, p++, owed.c_str(), static_cast<int>(owed.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(update, p++);
        if (form)
            sqlite3_bind_text(update, p++, flagText.c_str(), static_cast<int>(flagText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(update, p++, gid);
        sqlite3_bind_int(update, p++, cid);
        sqlite3_bind_int(update, p++, gid);
        sqlite3_bind_int(update, p++, cid);
        const int step = sqlite3_step(update);
        sqlite3_reset(update);
        sqlite3_clear_bindings(update);
        if (step != SQLITE_DONE) {
            qxLogError(__FILE__, __LINE__, -1, name,
                       "UpdateNotifyStatusInEventTable: Error updating event table for server %s", name);
            ok = false;
            break;
        }
    }
    if (ok && HandleTransaction(db, "END TRANSACTION", &server, stop)) return true;
    HandleTransaction(db, "ROLLBACK TRANSACTION", &server, stop);
    return false;
}

bool EventDBMgr::GetOpenIncidents(const ConnectionDetails& server, std::vector<OpenIncident>& out) {
    out.clear();
    std::unique_ptr<qxSQLite> own;
    qxSQLite* db = EventsFile(server, nullptr, nullptr, own, "GetOpenIncidents");
    if (!db) return false;
    // The current row of every counter (greatest last_seen, as the write-back takes it) with its names (a row without master rows keeps its ids).
    std::string sql =
        "SELECT a.[group_id], a.[counter_id], a.[down_count], a.[alert_cnt], a.[critical_sent], a.[warning_sent], "
        "a.[recovery_owed], c.[grp], d.[name], a.[value], d.[sampling_time_frame] FROM [events] a "
        "LEFT JOIN [group_master] c ON c.group_id = a.group_id "
        "LEFT JOIN [counter_master] d ON d.group_id = a.group_id AND d.counter_id = a.counter_id "
        "WHERE a.[id] = (SELECT b.[id] FROM [events] b WHERE b.group_id = a.group_id AND "
        "b.counter_id = a.counter_id ORDER BY b.[last_seen] DESC, b.[id] DESC LIMIT 1) "
        "ORDER BY a.[group_id], a.[counter_id]";
    if (!HasRecoveryColumn(*db)) {
        const std::string column = "a.[recovery_owed]";
        sql.replace(sql.find(column), column.size(), "NULL");
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db->GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(),
                   "GetOpenIncidents: Unable to prepare SQLite statement -- %s", db->GetErrorText());
        sqlite3_finalize(stmt);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (EventDBMgr::GetChannelCount(Column(stmt, 3), kChannelPagerDuty) < 1) continue;
        const int D = sqlite3_column_int(stmt, 2);
        const bool owedRecorded = sqlite3_column_type(stmt, 6) != SQLITE_NULL;
        const bool owes = owedRecorded && ChannelFlag(stmt, 6, kChannelPagerDuty) >= 1;
        // Open; Stable (from before recoveries were recorded: its resolve may be this round's)
        // or still owing its resolve; ended while it still owes it (given up).
        if (!(D >= 1 || (D == 0 && (!owedRecorded || owes)) || (D < 0 && owes))) continue;
        OpenIncident incident;
        incident.groupId = sqlite3_column_int(stmt, 0);
        incident.counterId = sqlite3_column_int(stmt, 1);
        incident.critical = ChannelFlag(stmt, 4, kChannelPagerDuty);
        incident.warning = ChannelFlag(stmt, 5, kChannelPagerDuty);
        incident.group = Column(stmt, 7);
        incident.name = Column(stmt, 8);
        incident.value = Column(stmt, 9);
        incident.timeframe = Column(stmt, 10);
        out.push_back(std::move(incident));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(),
                   "GetOpenIncidents: Unable to step through SQLite statement -- %s", db->GetErrorText());
        return false;
    }
    return true;
}
