// Shared parts of the cloud clients: endpoint settings, encodings, time texts, quota waits.
#include "src/qxcloudcommon.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>
#include <memory>

#include "service/configmgr.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

// Gives cloud clients their settings, encoded texts, times and waits. GetCloudSetting is the base
// of the settings part: the number, base URL, regional host and quota wait functions read through
// it and add their own checks, falling back to a default or failing with an empty result. The
// percent encoders share AppendEncoded and append, whereas the setting and time functions replace
// what out held. The only state kept here is the clock override that CloudNow consults.
const char kCloudLogSource[] = "src\\qxutil";

const char kAwsRdsHostKey[] = "Aws_rds_host";
const char kAwsMonitoringHostKey[] = "Aws_monitoring_host";
const char kGcpTokenUrlKey[] = "Gcp_token_url";
const char kGcpMonitoringUrlKey[] = "Gcp_monitoring_url";
const char kGcpLoggingUrlKey[] = "Gcp_logging_url";
const char kSkyIdentityUrlKey[] = "Sky_identity_url";
const char kSkyApiUrlKey[] = "Sky_api_url";
const char kCloudQuotaWaitKey[] = "Cloud_quota_wait_ms";
const char kCloudArchiveMaxKey[] = "Cloud_archive_max_bytes";

namespace {

const int kSettingMaxLen = 2048;
// Null means the system time. Atomic, so that the clock can be switched while other threads call
// CloudNow.
std::atomic<int64_t (*)()> s_clock{nullptr};

const char kHex[] = "0123456789ABCDEF";

inline bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes: C3 A9 gives "%C3%A9". With
// keepSlash, '/' stays and the path keeps its segments.
void AppendEncoded(const char* text, size_t length, int keepSlash, qxString& out) {
    if (!text) return;
    // Runs of kept characters are appended in one piece.
    char buf[512];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // One byte may need three characters, so the buffer is emptied before fewer than three are
        // free.
        if (used + 3 > sizeof buf) {
            out.Add(buf, static_cast<int>(used));
            used = 0;
        }
        if (Unreserved(c) || (keepSlash && c == '/')) {
            buf[used++] = static_cast<char>(c);
        } else {
            buf[used++] = '%';
            buf[used++] = kHex[c >> 4];
            buf[used++] = kHex[c & 15];
        }
    }
    if (used) out.Add(buf, static_cast<int>(used));
}

}  // namespace

// A blank setting counts as a missing one. out is cleared first, so defaultText must not point
// into it.
void GetCloudSetting(const char* key, const char* defaultText, qxString& out) {
    out.Clear();
    if (g_ConfigMgr) g_ConfigMgr->ReadIniString(key, "", out, kSettingMaxLen);
    out.Trim();
    if (out.GetLength() == 0) out.SetAs(defaultText ? defaultText : "");
}

int64_t GetCloudSettingInt(const char* key, int64_t defaultValue) {
    qxString text;
    GetCloudSetting(key, "", text);
    if (text.GetLength() == 0) return defaultValue;
    char* end = nullptr;
    const long long value = strtoll(text.GetText(), &end, 10);
    // The whole text must be a number: "500ms" gives the default, not 500.
    if (!end || *end != '\0') return defaultValue;
    return static_cast<int64_t>(value);
}

void GetCloudBaseUrl(const char* key, const char* defaultText, qxString& out) {
    GetCloudSetting(key, defaultText, out);
    while (out.GetLength() > 0 && out.GetText()[out.GetLength() - 1] == '/') out.RemoveFromEnd(1);
}

// Puts the region into the host pattern: "api.%s.test" with "eu-west-1" gives
// "api.eu-west-1.test". A pattern without "%s" is used as it stands. On failure the result is 0
// and out is empty.
int GetCloudRegionalHost(const char* key, const char* defaultText, const char* region, qxString& out) {
    out.Clear();
    if (!region || !*region) return 0;
    for (const char* p = region; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return 0;
    }
    qxString pattern;
    GetCloudSetting(key, defaultText, pattern);
    out.SetAs(pattern);
    out.ReplaceAll("%s", region);
    // A host name or address with an optional port; nothing that would change the URL's shape.
    for (const char* p = out.GetText(); *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // '%' is refused too, which also catches a placeholder other than "%s" left in the
        // pattern.
        if (c <= ' ' || c >= 0x7f || strchr("/?#@\\%", c)) {
            out.Clear();
            return 0;
        }
    }
    return out.GetLength() > 0;
}

void AppendPercentEncoded(const char* text, qxString& out) {
    if (text) AppendEncoded(text, strlen(text), 0, out);
}

void AppendPercentEncoded(const char* text, size_t length, qxString& out) { AppendEncoded(text, length, 0, out); }

void AppendPercentEncodedPath(const char* text, qxString& out) {
    if (text) AppendEncoded(text, strlen(text), 1, out);
}

int64_t CloudNow() {
    // Loaded once, so that a switch back to null between the test and the call cannot matter.
    int64_t (*clock)() = s_clock.load(std::memory_order_acquire);
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

void SetCloudClockForTest(int64_t (*clock)()) { s_clock.store(clock, std::memory_order_release); }

void MakeCloudTimeText(int64_t when, qxString& out) {
    const time_t t = static_cast<time_t>(when);
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    gmtime_r(&t, &parts);
    int minute = parts.tm_min;
    // From minute 3 on the text lies two minutes back, and the seconds are always 00: 10:07:45
    // gives 10:05:00. Minutes 0 to 2 stay, so the hour never has to change.
    if (minute >= 3) minute -= 2;
    out.Sprintf("%04d-%02d-%02dT%02d:%02d:00Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                minute);
}

// Text containing a 'T' counts as a finished time and is copied; anything else is read as Unix
// seconds. Null gives the start of 1970.
void CloudWindowText(const char* given, qxString& out) {
    if (given && strchr(given, 'T')) {
        out.SetAs(given);
        return;
    }
    MakeCloudTimeText(given ? static_cast<int64_t>(strtoll(given, nullptr, 10)) : 0, out);
}

uint32_t GetCloudQuotaWaitMs() {
    int64_t ms = GetCloudSettingInt(kCloudQuotaWaitKey, kCloudQuotaWaitDefaultMs);
    // Limited to between 0 and one hour before the cast, which would turn a negative value into a
    // huge wait.
    if (ms < 0) ms = 0;
    if (ms > 3600000) ms = 3600000;
    return static_cast<uint32_t>(ms);
}

int CloudQuotaWait(qxEvent* stop) {
    const uint32_t ms = GetCloudQuotaWaitMs();
    if (stop) {
        // Asked before the length is looked at, so a stop already signalled is noticed even when
        // the wait is 0. The result is 1 to go on, 0 to stop.
        if (stop->Wait(0)) return 0;
        if (ms == 0) return 1;
        return stop->Wait(ms) ? 0 : 1;
    }
    if (ms) SleepMilliseconds(ms);
    return 1;
}

// Empty pieces are dropped: "a,,b," gives "a" and "b". The loop also visits the terminating null,
// which closes the last piece.
std::vector<std::string> SplitText(const char* text, char separator) {
    std::vector<std::string> pieces;
    if (!text) return pieces;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == '\0') {
            if (p > start) pieces.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return pieces;
}

int IsPlainFileName(const char* name) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    // Read as unsigned char, so that UTF-8 bytes from 0x80 up are not negative and taken for
    // control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return 0;
    return 1;
}

int ParseCloudJson(const char* text, size_t length, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    error.clear();
    if (!reader->parse(text, text + length, &root, &error)) {
        if (error.empty()) error = "Invalid JSON";
        return 0;
    }
    return 1;
}

const Json::Value* CloudJsonMember(const Json::Value& object, const char* name) {
    // JsonCpp's find raises an error on values such as arrays or strings, so these are answered
    // with null, like a missing member. The pointer refers into object and must not outlive it.
    if (!object.isObject()) return nullptr;
    return object.find(name, name + strlen(name));
}
