// ConnectionMgr: the settings object of one server and the three actions that answer with
// server data.
#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "registry/visibleservers.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "web/usermgr.h"

namespace {

// Picks the case in WriteServerJson that produces a member's value. The first four kinds go with a
// setting id; the later ones read a field of the record or ask g_ConfigMgr, which is why their
// table rows carry id 0. A new kind needs its own case there, otherwise its members come out with
// an empty value.
enum MemberKind {
    kInt,            // an int setting as a decimal number
    kText,           // a text setting, JSON-escaped
    // The mask is written without looking at the stored setting, so a reader cannot tell from it
    // whether a password is set. kSecret does show that difference.
    kPassword,       // always the mask
    kSecret,         // the mask when something is stored, else empty
    kDir,            // the directory path
    kWarmUp,         // the global server warm-up time
    kEarliest,       // the earliest sample time
    kVersionOk,      // whether the server's version is supported
    kVersionMessage, // the message of an unsupported version
    kServerType,     // "MariaDB" or "MySQL" as recorded
};

// One row of the table that drives WriteServerJson: the row order is the output order, and the
// name is written without escaping, so it must not contain quotes or backslashes.
struct Member {
    const char* name;
    int kind;
    // For kPassword the id is only recorded here; WriteServerJson does not read it.
    int id;                // setting id for kInt, kText, kPassword, kSecret
    const char* separator; // text before the member (after the first)
    const char* colon;
};

// These four strings change only the whitespace between tokens, which a JSON parser ignores but a
// plain text comparison does not. With kWide the text runs ',  "IsSSH":"1"', and with kSpaced it
// runs ', "SendBriefEmail" : "0"'.
const char kComma[] = ", ";
const char kWide[] = ",  ";
const char kColon[] = ":";
const char kSpaced[] = " : ";

// The members in their order, with the spacing the form's reader expects.
const Member kMembers[] = {
    {"CaptureInterval", kInt, 5, kComma, kColon},
    {"IsCapture", kInt, 4, kComma, kColon},
    {"Dir", kDir, 0, kComma, kColon},
    {"IsRepl", kInt, 3, kComma, kColon},
    {"IsSendMail", kInt, 28, kComma, kColon},
    {"IsSendTrap", kInt, 57, kComma, kColon},
    {"IsWriteToSyslog", kInt, 92, kComma, kColon},
    {"IsSendSlack", kInt, 93, kComma, kColon},
    {"SlackRuleName", kText, 95, kComma, kColon},
    {"PagerDutyRuleName", kText, 96, kComma, kColon},
    {"IsSendPagerDuty", kInt, 94, kComma, kColon},
    {"IsSendNoEventMail", kInt, 29, kComma, kColon},
    {"ToEmail", kText, 30, kComma, kColon},
    {"MinSendMailInterval", kInt, 31, kComma, kColon},
    {"Name", kText, 1, kComma, kColon},
    {"Host", kText, 2, kComma, kColon},
    {"UserName", kText, 6, kComma, kColon},
    {"Password", kPassword, 7, kComma, kColon},
    {"Port", kInt, 8, kComma, kColon},
    {"ConnectionType", kInt, 9, kComma, kColon},
    {"ConnectTimeoutMySQL", kInt, 107, kComma, kColon},
    {"PurgingLimit", kInt, 33, kComma, kColon},
    {"ServerOs", kText, 34, kComma, kColon},
    {"WarmUpTime", kWarmUp, 0, kComma, kColon},
    {"QueryCaptureInterval", kInt, 35, kComma, kColon},
    {"MinimumCollectionTime", kEarliest, 0, kComma, kColon},
    {"BaseTime", kInt, 19, kComma, kColon},
    {"FileReadDirectOrSFTP", kInt, 36, kComma, kColon},
    {"IsSSH", kInt, 37, kWide, kColon},
    {"IsMySQL516", kInt, 38, kWide, kColon},
    {"SlowQueryLogFile", kText, 39, kComma, kColon},
    {"SlowQueryLogDestination", kText, 40, kComma, kColon},
    {"SlowQueryLogStatus", kInt, 41, kComma, kColon},
    {"SlowQueryLogQueryTime", kText, 42, kComma, kColon},
    {"SlowQueryLogQueriesNotUsingIndexes", kInt, 43, kComma, kColon},
    {"GeneralQueryLogFile", kText, 44, kComma, kColon},
    {"GeneralQueryLogDestination", kText, 45, kComma, kColon},
    {"GeneralQueryLogStatus", kInt, 46, kComma, kColon},
    {"SnifferStatus", kInt, 47, kComma, kColon},
    {"SniffingInterval", kInt, 48, kComma, kColon},
    {"SnifferPurgingLimit", kInt, 49, kComma, kColon},
    {"SnifferUser", kText, 50, kComma, kColon},
    {"SnifferHost", kText, 51, kComma, kColon},
    {"SnifferTimeTaken", kInt, 52, kComma, kColon},
    {"SnifferQuery", kText, 53, kComma, kColon},
    {"IsSniffingProcesslist", kInt, 54, kComma, kColon},
    {"ProxyPort", kInt, 55, kComma, kColon},
    {"ProxyHost", kText, 56, kComma, kColon},
    {"SnifferIsMonitorLongQuery", kInt, 64, kComma, kColon},
    {"SnifferLongQueryAction", kInt, 65, kComma, kColon},
    {"SnifferLongQueryTime", kInt, 66, kComma, kColon},
    {"SnifferIgnoreUser", kText, 68, kComma, kColon},
    {"SnifferIgnoreHost", kText, 83, kComma, kColon},
    {"SnifferLongQueryIsSendMail", kInt, 97, kComma, kColon},
    {"SnifferLongQueryMailIds", kText, 84, kComma, kColon},
    {"SnifferLongQueryIsSendTrap", kInt, 98, kComma, kColon},
    {"SnifferLongQueryIsWriteToSyslog", kInt, 99, kComma, kColon},
    {"SnifferLongQueryIsSendSlack", kInt, 100, kComma, kColon},
    {"SnifferLongQuerySlackRuleName", kText, 101, kComma, kColon},
    {"SnifferLongQueryIsSendPagerDuty", kInt, 102, kComma, kColon},
    {"SnifferLongQueryPagerDutyRuleName", kText, 103, kComma, kColon},
    {"SnifferEnableLiteralsInNotificationMail", kInt, 112, kComma, kColon},
    {"SnifferIgnoreQueries", kText, 91, kComma, kColon},
    {"AuditLogStatus", kInt, 104, kComma, kColon},
    {"AuditFileReadDirectOrSFTP", kInt, 105, kComma, kColon},
    {"AuditLogPath", kText, 106, kComma, kColon},
    {"ErrorLogStatus", kInt, 58, kComma, kColon},
    {"ErrFileReadDirectOrSFTP", kInt, 59, kComma, kColon},
    {"MySQLErrorLogPath", kText, 60, kComma, kColon},
    {"DeadlockMonitorStatus", kInt, 69, kComma, kColon},
    {"SameAsTunnel", kInt, 18, kComma, kColon},
    {"HostSystem", kText, 20, kComma, kColon},
    {"UserNameSystem", kText, 21, kComma, kColon},
    {"PasswordSystem", kPassword, 23, kComma, kColon},
    {"PortSystem", kInt, 27, kComma, kColon},
    {"AuthtypeSystem", kInt, 22, kComma, kColon},
    {"PublicKeySystem", kText, 24, kComma, kColon},
    {"PrivateKeySystem", kSecret, 25, kComma, kColon},
    {"PassphraseSystem", kSecret, 26, kComma, kColon},
    {"ConnectTimeoutSystem", kInt, 109, kComma, kColon},
    {"Masterinformation", kText, 72, kComma, kColon},
    {"HostTunnel", kText, 10, kComma, kColon},
    {"UserNameTunnel", kText, 11, kComma, kColon},
    {"PasswordTunnel", kPassword, 13, kComma, kColon},
    {"PortTunnel", kInt, 17, kComma, kColon},
    {"AuthtypeTunnel", kInt, 12, kComma, kColon},
    {"PublicKeyTunnel", kText, 14, kComma, kColon},
    {"PrivateKeyTunnel", kSecret, 15, kComma, kColon},
    {"PassphraseTunnel", kSecret, 16, kComma, kColon},
    {"ConnectTimeoutTunnel", kInt, 108, kComma, kColon},
    {"CA-Certificate", kText, 74, kComma, kColon},
    {"Cipher", kText, 75, kComma, kColon},
    {"UseSSLAuth", kInt, 76, kComma, kColon},
    {"ClientKey", kSecret, 78, kComma, kColon},
    {"ClientCertificate", kText, 77, kComma, kColon},
    {"NotifyDownCount", kInt, 61, kComma, kColon},
    {"SendBriefEmail", kInt, 79, kComma, kSpaced},
    {"NotifyBackUp", kInt, 62, kComma, kColon},
    {"NotifyServerRestart", kInt, 67, kComma, kColon},
    {"GroupLevelFlags", kText, 70, kComma, kColon},
    {"Tags", kText, 63, kComma, kColon},
    {"LockedQueryMonitorStatus", kInt, 71, kComma, kColon},
    {"NotifyServerConfigChange", kInt, 73, kComma, kColon},
    {"IsMySQLVersionSupported", kVersionOk, 0, kComma, kColon},
    {"MySQLUnSupportedMsg", kVersionMessage, 0, kComma, kColon},
    {"TruncatePerfSchemaTables", kInt, 80, kComma, kColon},
    {"NotifyTillStable", kInt, 81, kComma, kColon},
    {"ReminderInterval", kInt, 82, kComma, kSpaced},
    {"DBIdentifier", kText, 86, kComma, kColon},
    {"AwsRegion", kText, 87, kComma, kColon},
    {"AwsAccessKey", kText, 88, kComma, kColon},
    {"AwsSecretKey", kSecret, 89, kComma, kColon},
    {"rtType", kInt, 90, kComma, kColon},
    {"IsCloud", kInt, 85, kComma, kColon},
    {"GCS_Instance_Name", kText, 110, kComma, kColon},
    {"Private_Key_File_Content", kSecret, 111, kComma, kColon},
    {"Sky_server_datasource_id", kText, 113, kComma, kColon},
    {"Sky_api_key", kSecret, 114, kComma, kColon},
    {"ServerType", kServerType, 0, kComma, kColon},
    {"UserNameExplain", kText, 115, kComma, kColon},
    {"PasswordExplain", kSecret, 116, kComma, kColon},
};
// Stops the build when a row is added or lost by accident, so the number has to change together
// with the table. It counts rows only: a wrong id, a wrong kind or a repeated name still compiles.
static_assert(sizeof kMembers / sizeof kMembers[0] == 121, "the settings object has 121 members");

// Escapes a copy of the text and then appends it, because escaping out itself would also alter the
// JSON already written there. A null text counts as empty. The surrounding quotes are the caller's
// job.
void AddEscaped(qxString& out, const char* text) {
    qxString value(text ? text : "");
    value.EscapeJSON();
    out.Add(value);
}

}  // namespace

// Appends one object to out by walking kMembers, leaving what is already there in place. Numbers
// are quoted like texts, so a CaptureInterval of 300 becomes "CaptureInterval":"300". Array
// brackets and the commas between objects belong to the callers.
void ConnectionMgr::WriteServerJson(const ConnectionDetails& record, qxString& out, int withDataPath) {
    out.Add("{");
    bool first = true;
    for (const Member& m : kMembers) {
        if (!first) out.Add(m.separator);
        first = false;
        out.Add("\"");
        out.Add(m.name);
        out.Add("\"");
        out.Add(m.colon);
        out.Add("\"");
        // Both quotes are written outside the switch, so a case that adds nothing still leaves a
        // valid empty string as the value.
        switch (m.kind) {
        case kInt:
            out.AddInt(record.GetSettingInt(m.id));
            break;
        case kText:
            AddEscaped(out, record.GetSettingText(m.id));
            break;
        case kPassword:
            out.Add(kMaskedSecret);
            break;
        case kSecret: {
            // Null and empty both mean that nothing is stored. The text is only tested here and
            // never copied to out, so the reply reveals that a secret exists but not what it is.
            const char* stored = record.GetSettingText(m.id);
            if (stored && *stored) out.Add(kMaskedSecret);
            break;
        }
        case kDir:
            // Without withDataPath the member stays in the object with an empty value, so the set
            // of members is the same for every user.
            if (withDataPath) AddEscaped(out, record.directoryPath.GetText());
            break;
        case kWarmUp:
            // This value does not depend on the record, so each server in a reply shows the same
            // setting, or 0 when there is no configuration manager.
            out.AddInt(g_ConfigMgr ? g_ConfigMgr->GetServerWarmupTime() : 0);
            break;
        case kEarliest:
            out.AddInt(record.earliestSampleTime);
            break;
        case kVersionOk:
            out.AddInt(record.versionSupported);
            break;
        case kVersionMessage:
            AddEscaped(out, record.unsupportedMessage.GetText());
            break;
        case kServerType: {
            qxString type;
            // The lookup goes by server name and is judged by the text it leaves in type, not by a
            // return value. If type stays empty, or there is no configuration manager, the next
            // line falls back to "MySQL".
            if (g_ConfigMgr) g_ConfigMgr->GetServerType(record.name.GetText(), type);
            AddEscaped(out, type.GetLength() ? type.GetText() : "MySQL");
            break;
        }
        default:
            break;
        }
        out.Add("\"");
    }
    out.Add("}");
}

// Answers with an array holding the one server named by the "name" parameter, or with a message in
// the body. Both paths return 1, so the outcome has to be read from m_status, not from the return
// value.
int ConnectionMgr::GetConnectionInfo() {
    SetContentType(kApplicationJson);
    const qxString* name = m_request->GetParam("name");
    // GetConnectionDetails has to fill this record before MaySee can judge it; the && below keeps
    // that order and skips MaySee when the lookup fails.
    ConnectionDetails record;
    // A server the user may not see answers as one that does not exist.
    if (g_ConfigMgr && g_ConfigMgr->GetConnectionDetails(name->GetText(), record) && MaySee(record)) {
        m_bodyKind.SetAs("JSON");
        m_body.Add("[");
        UserMgr users(nullptr, 0);
        // The permission decides only whether Dir is filled in; it does not change the other
        // members.
        WriteServerJson(record, m_body, users.HasAllPermissions(m_sessionKey));
        m_body.Add("]");
        return 1;
    }
    // A missing configuration manager, an unknown name and a hidden server all end here with the
    // same text.
    m_status.SetAs("FAILURE");
    m_body.Add("Server ");
    m_body.Add(*name);
    m_body.Add(" doesn't exist");
    return 1;
}

// Answers with the full settings object of each server that VisibleServers::ForEach hands over for
// this session. No selection flag is consulted here. When no server is handed over, the body is
// "[]".
int ConnectionMgr::GetSelectedServerDetails() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    // The count serves only to size the buffer; ForEach decides what is written. Ten servers
    // reserve 10 * 3072 + 2 = 30722 bytes beyond the present length, the 2 being for the brackets.
    // The cast comes before the multiplication because an int product would overflow from about
    // 700000 servers on.
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    // Room for about the final size up front: growing a reply of megabytes step by step would
    // copy and clear it again at every doubling.
    m_body.Reserve(m_body.GetLength() + static_cast<size_t>(count) * 3072 + 2);
    m_body.Add("[");
    bool first = true;
    UserMgr users(nullptr, 0);
    // Asked once before the loop, since the answer depends on the session and not on the server.
    const int withDataPath = users.HasAllPermissions(m_sessionKey);
    VisibleServers::ForEach(m_sessionKey, [&](const ConnectionDetails& record) {
        if (!first) m_body.Add(",");
        first = false;
        WriteServerJson(record, m_body, withDataPath);
    });
    m_body.Add("]");
    return 1;
}

// Answers with a description and six page flags per server instead of the full settings. There are
// two empty replies: "0" when no connection is configured, and "[]" when connections exist but
// none is written.
int ConnectionMgr::GetAllConnectionInfo() {
    SetContentType(kApplicationJson);
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    if (count == 0) {
        m_body.Add("0");
        return 1;
    }
    m_bodyKind.SetAs("JSON");
    m_body.Add("[");
    // The position in this array is the page number passed to IsServerSelected, so reordering the
    // names would attach the flags to the wrong pages. The loop bound of 6 below must match its
    // length.
    static const char* const kSelected[] = {"IsSelectedOverview", "IsSelectedDashboard", "IsSelectedMonitors",
                                            "IsSelectedThreads",  "IsSelectedCompareConfig", "IsSelectedCommon"};
    UserMgr users(nullptr, 0);
    bool first = true;
    qxString description;
    VisibleServers::ForEach(m_sessionKey, [&](const ConnectionDetails& record) {
        // The string is shared by all rounds to reuse it, so it is emptied first; text left from
        // the previous server could otherwise pass the length test below.
        description.Clear();
        // g_ConfigMgr needs no null test here, because a null pointer gives a count of 0 and the
        // method has already returned. The return leaves only the lambda, and it comes before the
        // comma is written, so a skipped server leaves no stray separator.
        if (!g_ConfigMgr->GetConnectionDescription(record.directoryId.GetText(), description) ||
            description.GetLength() == 0)
            return;
        if (!first) m_body.Add(",");
        first = false;
        m_body.Add("{");
        // The description goes in unescaped between the braces, so it must already be a list of
        // JSON members without braces of its own.
        m_body.Add(description);
        // Each flag brings its own leading comma, which relies on the description not being empty.
        // The format puts a space before the number: page 0 with value 1 gives
        // ,"IsSelectedOverview":" 1".
        for (int page = 0; page < 6; ++page)
            m_body.AddSprintf(",\"%s\":\" %d\"", kSelected[page],
                              users.IsServerSelected(m_sessionKey, record.directoryId.GetText(), page));
        m_body.Add("}");
    });
    m_body.Add("]");
    return 1;
}
