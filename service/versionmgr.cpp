// VersionMgr: the version record and the update check.
#include "service/versionmgr.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "service/configmgr.h"
#include "src/qxhttpclient.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxprogramversion.h"
#include "src/qxsocket.h"
#include "web/sessionmgr.h"

namespace {

const char kSource[] = "versionmgr";
const char* const kVersion = qxProgramVersion::kText;
const char kProductId[] = "Qorval";
const char kOs[] = "Linux";
const char kCheckPath[] = "/check_qorvalupdate.php";
const char kNoUpgrade[] = "[{\"Upgrade\":\"0\"}]";
// A day less one second: a check asks the endpoint again only after more than this.
constexpr int64_t kCheckInterval = 86399;
constexpr size_t kMaxVersionText = 32;

// The process-wide update state.
struct UpdateState {
    std::mutex lock;
    qxString newest;     // reported last; empty before the first check
    qxString dismissed;  // newest version when the user dismissed the notice
    int upgrade = 0;
    // Seconds from Now(); 0 means no check yet, which makes the next one due whatever the clock
    // says.
    int64_t lastCheck = 0;
};

UpdateState& State() {
    static UpdateState* state = new UpdateState;  // never freed: connection threads may outlive main
    return *state;
}

int64_t (*s_clock)() = nullptr;

int64_t Now() { return s_clock ? s_clock() : static_cast<int64_t>(time(nullptr)); }

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string QueryValue(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Null reads as empty text. The bytes are taken unsigned so that the shift and mask below stay
    // within kHex: 0xC3 gives 12 and 3, written %C3.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
    return out;
}

// Limits what the endpoint can put into the shared state and so into the JSON sent to browsers:
// 8.10.2 passes, 8.10-beta does not.
bool IsAcceptableVersion(const std::string& text) {
    if (text.empty() || text.size() > kMaxVersionText) return false;
    for (char c : text) {
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void ReadCheckUrlSetting(qxString& out) {
    out.Clear();
    if (g_ConfigMgr) g_ConfigMgr->ReadIniString("Update_check_url", "", out, 1024);
}

// The update record of the state as it stands, or [{"Upgrade":"0"}] while the newest version
// is the dismissed one.
void UpdateRecord(qxString& body) {
    // Takes the lock itself, so a caller must have released it: std::mutex is not recursive.
    UpdateState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Before the first check both texts are empty and compare equal, which also gives the
    // no-upgrade record.
    if (state.dismissed.EqualsNoCase(state.newest.GetText())) {
        body.SetAs(kNoUpgrade);
        return;
    }
    qxString version(state.newest.GetText());
    version.EscapeJSON();
    body.Sprintf("[{\"Upgrade\":\"%d\",\"Version\":\"%s\",\"OS\":\"%s\"}]", state.upgrade, version.GetText(), kOs);
}

}  // namespace

VersionMgr::VersionMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

void VersionMgr::SetClockForTest(int64_t (*clock)()) { s_clock = clock; }

void VersionMgr::ResetUpdateStateForTest() {
    UpdateState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.newest.Clear();
    state.dismissed.Clear();
    state.upgrade = 0;
    state.lastCheck = 0;
}

// Walks the Cookie header piece by piece at each semicolon and asks the session manager about the
// pieces named SessionID, in order, until one is accepted. A stale one therefore does not hide a
// live one after it.
int VersionMgr::HasValidSession(qxHttpRequest* request, qxString& key) {
    key.Clear();
    const qxString* cookie = request ? request->GetHeader("Cookie") : nullptr;
    if (!cookie || !cookie->GetLength() || !g_SessionMgr) return 0;
    std::string header(cookie->GetText(), cookie->GetLength());
    size_t from = 0;
    // With a trailing semicolon, from ends equal to the size; substr still allows that and gives
    // an empty piece.
    while (from <= header.size()) {
        size_t end = header.find(';', from);
        std::string piece = header.substr(from, end == std::string::npos ? std::string::npos : end - from);
        size_t first = piece.find_first_not_of(' ');
        piece = first == std::string::npos ? std::string() : piece.substr(first);
        std::string name = piece.substr(0, piece.find('='));
        if (strcasecmp(name.c_str(), "SessionID") == 0) {
            // The whole piece goes to Validate and into key, name and equals sign included: for
            // "a=1; SessionID=x" that is "SessionID=x".
            qxString candidate(piece.c_str());
            if (g_SessionMgr->Validate(candidate)) {
                key.SetAs(candidate);
                return 1;
            }
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return 0;
}

void VersionMgr::PerformAction() {
    const qxString* action = m_request->GetParam("_action");
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString session;
    const int hasSession = HasValidSession(m_request, session);
    if (hasSession) SetSessionId(session);

    if (action->EqualsNoCase("Version")) {
        GetVersion(hasSession);
        return;
    }
    const bool check = action->EqualsNoCase("CheckForUpdates");
    const bool dismiss = action->EqualsNoCase("DismissUpdate");
    const bool confirm = action->EqualsNoCase("ConfirmUpgradeCheck");
    if (!check && !dismiss && !confirm) {
        // A reply with no body would be no JSON at all.
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs("Unknown action.");
        return;
    }
    if (!hasSession) {
        SetRedirectPage("mlogin.html");
        return;
    }
    if (confirm)
        ConfirmUpgradeCheck();
    else
        CheckForUpdates(dismiss ? 1 : 0);
}

void VersionMgr::GetVersion(int forSession) {
    qxString installId;
    if (forSession && g_ConfigMgr) g_ConfigMgr->GetInstallId(installId);
    installId.EscapeJSON();
    // The server counts of the pages are the installation's: empty for a caller without a session.
    std::string counts[5];
    int overview = 1, intercom = 1, sparkline = 1;
    if (g_ConfigMgr) {
        overview = g_ConfigMgr->GetOverviewAvailable();
        intercom = g_ConfigMgr->GetIntercomAvailable();
        sparkline = g_ConfigMgr->GetQALineGraph();
    }
    // Without a session the loop ends before its first pass and all five counts stay empty
    // strings; with one but no configuration manager each is 10.
    for (int view = 0; view < 5 && forSession; ++view)
        counts[view] = std::to_string(g_ConfigMgr ? g_ConfigMgr->GetSelectedServerCount(view) : 10);
    m_body.Clear();
    AppendFormat(
        "[{\"Version\":\"%s\",\"OverviewAvailable\":\"%d\",\"IntercomAvailable\":\"%d\",\"ShowSparkline\":\"%d\","
        "\"Install_Id\":\"%s\",\"OS\":\"%s\",\"Overview_Selected_Servers_Count\":\"%s\","
        "\"Dashboard_Selected_Servers_Count\":\"%s\",\"Monitors_Selected_Servers_Count\":\"%s\","
        "\"Threads_Selected_Servers_Count\":\"%s\",\"CompareConfig_Selected_Servers_Count\":\"%s\"}]",
        kVersion, overview, intercom, sparkline, installId.GetText(), kOs, counts[0].c_str(), counts[1].c_str(),
        counts[2].c_str(), counts[3].c_str(), counts[4].c_str());
}

// Builds the query in steps and leaves out empty on every refusal, which callers test by its
// length before making a request.
void VersionMgr::BuildCheckUrl(const char* base, qxString& out) {
    out.Clear();
    std::string url = base ? base : "";
    while (!url.empty() && (url.back() == '/' || isspace(static_cast<unsigned char>(url.back())))) url.pop_back();
    if (url.size() <= 8 || strncasecmp(url.c_str(), "https://", 8) != 0) return;
    // A blank or control character inside the URL would break the request line, so it is refused,
    // not encoded; bytes from 0x80 up pass.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return;
    }
    qxString installId, ip;
    int servers = 0, rds = 0, aurora = 0;
    if (g_ConfigMgr) {
        g_ConfigMgr->GetInstallId(installId);
        servers = g_ConfigMgr->GetConnectionCount();
        g_ConfigMgr->CountRdsAndAuroraServers(rds, aurora);
    }
    GetLocalIPv4Address(ip);
    url += kCheckPath;
    url += "?product_id=" + QueryValue(kProductId);
    url += "&major_version=" + std::to_string(qxProgramVersion::kMajor);
    url += "&minor_version=" + std::to_string(qxProgramVersion::kMinor);
    url += "&update_version=" + std::to_string(qxProgramVersion::kRevision) + "&extra=";
    url += "&uuid=" + QueryValue(installId.GetText());
    url += "&os=" + QueryValue(kOs);
    url += "&regname=";  // no registration name is kept
    url += "&ip=" + QueryValue(ip.GetText());
    url += "&servercount=" + std::to_string(servers);
    url += "&rdscount=" + std::to_string(rds);
    url += "&auroracount=" + std::to_string(aurora);
    url += "&email=";  // nor an e-mail address
    out.SetAs(url.c_str(), static_cast<int>(url.size()));
}

// Goes by the position of the equals signs, not by the key names. In "upgrade=1&version=9.0.1" the
// first is at index 7, atoi reads 1 and stops at the ampersand; the second is at 17 and the rest
// is the version.
int VersionMgr::ParseAnswer(const char* answer, int& flag, qxString& version) {
    flag = 0;
    version.Clear();
    std::string text = answer ? answer : "";
    size_t first = text.find('=');
    // An answer without any equals sign, an empty or null one included, counts as no upgrade, not
    // as an error.
    if (first == std::string::npos) return 1;
    flag = atoi(text.c_str() + first + 1);
    if (flag == 0) return 1;
    size_t second = text.find('=', first + 1);
    std::string value = second == std::string::npos ? std::string() : text.substr(second + 1);
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    // A missing second equals sign leaves value empty and is refused here too. The flag keeps its
    // nonzero value on this path, so the caller must discard it.
    if (!IsAcceptableVersion(value)) return 0;
    version.SetAs(value.c_str(), static_cast<int>(value.size()));
    return 1;
}

void VersionMgr::CheckForUpdates(int dismiss) {
    // The reply of the early returns below: after a dismissal, with automatic checks off, without
    // an endpoint, or with a bad URL.
    m_body.SetAs(kNoUpgrade);
    UpdateState& state = State();
    if (dismiss) {
        std::lock_guard<std::mutex> guard(state.lock);
        // UpdateRecord hides the notice as long as newest equals this copy; a later check that
        // stores another version brings the full record back.
        state.dismissed.SetAs(state.newest);
        return;
    }
    if (m_request->GetParam("IsAutoCheck")->Compare("1") == 0 && g_ConfigMgr && !g_ConfigMgr->GetAutoUpdateCheck())
        return;
    qxString base;
    ReadCheckUrlSetting(base);
    if (base.GetLength() == 0) return;  // no endpoint: never asked
    qxString url;
    BuildCheckUrl(base.GetText(), url);
    if (url.GetLength() == 0) {
        m_status.SetAs("FAILURE");
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "CheckForUpdates: Update_check_url must be an https:// URL without blanks");
        return;
    }

    // The time of the check is taken under the lock before asking, so checks that come at the
    // same moment ask once; the others answer from what is known.
    const int64_t now = Now();
    bool due;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // After a check at 1000 the next is due from 87400 on: 86400 is more than 86399, while at
        // 87399 the stored state answers.
        due = state.lastCheck == 0 || now - state.lastCheck > kCheckInterval;
        // The time stands even when the request then fails, so the endpoint is asked again only
        // after the interval.
        if (due) state.lastCheck = now;
    }
    if (due) {
        // The request runs without the lock, so other threads can read the state while the network
        // is slow.
        qxHttpClient client(g_MainLog);
        int flag = 0;
        qxString version;
        bool ok = false;
        if (!client.Request(url.GetText(), "GET", nullptr)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "CheckForUpdates: Unable to retrieve info from host -- %s",
                       client.GetErrorText());
        } else if (client.GetStatus() >= 400) {
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "CheckForUpdates: Unable to retrieve info from host -- HTTP status %ld", client.GetStatus());
        } else if (!ParseAnswer(client.GetResponse(), flag, version)) {
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "CheckForUpdates: The update host answered a version that is not digits and dots");
        } else {
            ok = true;
        }
        if (ok) {
            // Sends a second request and sets m_body to "[{}]"; the UpdateRecord call at the end
            // replaces that body.
            ConfirmUpgradeCheck();
        } else {
            m_status.SetAs("FAILURE");
            // ParseAnswer can refuse a version with the flag already set; without this reset the
            // failed check would be stored as an upgrade.
            flag = 0;
        }
        // This guard ends with the block, before UpdateRecord locks the same mutex; held any
        // longer it would deadlock.
        std::lock_guard<std::mutex> guard(state.lock);
        state.upgrade = flag;
        // Without an upgrade, and after a failure, the running version is stored as the newest, so
        // the record names it with Upgrade 0.
        state.newest.SetAs(flag ? version.GetText() : kVersion);
    }
    UpdateRecord(m_body);
}

void VersionMgr::ConfirmUpgradeCheck() {
    m_body.SetAs("[{}]");
    qxString base, url;
    ReadCheckUrlSetting(base);
    BuildCheckUrl(base.GetText(), url);
    if (url.GetLength() == 0) return;
    url.Add("&shown=1");
    qxHttpClient client(g_MainLog);
    if (!client.Request(url.GetText(), "GET", nullptr) || client.GetStatus() >= 400) m_status.SetAs("FAILURE");
}
