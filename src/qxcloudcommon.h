// What the three cloud clients (qxrdsclient, qxgcsclient, qxskyclient) share: their endpoint
// settings, RFC 3986 percent-encoding, the provider time texts, the clock, and the bounded
// wait before a request that a provider refused for its quota is sent again.
//
// Endpoints are INI keys of "Qorval.ini" (docs/cloud.md) read at every request, so tests and
// private installations point them elsewhere; HTTPS is always used. Without a ConfigMgr the
// real defaults apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "src/qxstring.h"

class qxEvent;

// The source name of every log line of the cloud clients.
extern const char kCloudLogSource[];

// INI keys and their defaults.
extern const char kAwsRdsHostKey[];         // "Aws_rds_host", "rds.%s.amazonaws.com"
extern const char kAwsMonitoringHostKey[];  // "Aws_monitoring_host", "monitoring.%s.amazonaws.com"
extern const char kGcpTokenUrlKey[];        // "Gcp_token_url", "https://oauth2.googleapis.com/token"
extern const char kGcpMonitoringUrlKey[];   // "Gcp_monitoring_url", "https://monitoring.googleapis.com"
extern const char kGcpLoggingUrlKey[];      // "Gcp_logging_url", "https://logging.googleapis.com"
extern const char kSkyIdentityUrlKey[];     // "Sky_identity_url", "https://id.mariadb.com"
extern const char kSkyApiUrlKey[];          // "Sky_api_url", "https://api.mariadb.com"
extern const char kCloudQuotaWaitKey[];     // "Cloud_quota_wait_ms", 30000
extern const char kCloudArchiveMaxKey[];    // "Cloud_archive_max_bytes", 268435456

// How often a request refused for the provider's quota is sent again at most.
constexpr int kCloudQuotaRetries = 5;
constexpr int kCloudQuotaWaitDefaultMs = 30000;
constexpr int64_t kCloudArchiveMaxDefault = 256ll * 1024 * 1024;

// out = the INI value of key (trimmed), or defaultText when the key is missing, empty or no
// ConfigMgr exists.
void GetCloudSetting(const char* key, const char* defaultText, qxString& out);
// The key read as a whole number; defaultValue when missing, empty or not a number.
int64_t GetCloudSettingInt(const char* key, int64_t defaultValue);

// out = the base URL of an endpoint setting without its trailing "/" characters.
void GetCloudBaseUrl(const char* key, const char* defaultText, qxString& out);
// out = host of a regional endpoint setting: every "%s" replaced by the region. 0 (out
// emptied) when the region holds anything but letters, digits and "-", or the result is not
// a plain host[:port].
int GetCloudRegionalHost(const char* key, const char* defaultText, const char* region, qxString& out);

// Appends text percent-encoded by RFC 3986: the unreserved characters A-Z a-z 0-9 - . _ ~
// stay, every other byte becomes "%XX" with upper-case hex digits.
void AppendPercentEncoded(const char* text, qxString& out);
void AppendPercentEncoded(const char* text, size_t length, qxString& out);
// The same for a path: "/" stays as well.
void AppendPercentEncodedPath(const char* text, qxString& out);

// Seconds since 1970 now, or the test clock's answer while one is set.
int64_t CloudNow();
// Test hook: the clock CloudNow asks (null: the real clock).
void SetCloudClockForTest(int64_t (*clock)());

// out = "%04d-%02d-%02dT%02d:%02d:00Z" of the UTC time, with the providers' minute rule:
// minutes 0 to 2 as they are, from minute 3 on two minutes less (no borrow into the hour).
void MakeCloudTimeText(int64_t when, qxString& out);
// out = the window bound a caller gave: a text holding "T" as it is, else epoch seconds as
// a time text.
void CloudWindowText(const char* given, qxString& out);

// The pause before a quota-refused request is sent again: the INI key "Cloud_quota_wait_ms"
// (milliseconds, at least 0).
uint32_t GetCloudQuotaWaitMs();
// Waits that long on the stop event (or sleeps without one). 1 to go on, 0 when the stop
// event is set (before or during the wait).
int CloudQuotaWait(qxEvent* stop);

// The non-empty pieces of text between separators, in order.
std::vector<std::string> SplitText(const char* text, char separator);

// 1 when name is a plain file name: not empty, not "." or "..", no "/", "\" or control byte.
int IsPlainFileName(const char* name);

// Parses a provider's JSON answer; error gets the reader's text ("Invalid JSON" when it gives
// none). Returns 1 on success.
int ParseCloudJson(const char* text, size_t length, Json::Value& root, std::string& error);

// The member of an object, or null when the value is no object or lacks it.
const Json::Value* CloudJsonMember(const Json::Value& object, const char* name);
