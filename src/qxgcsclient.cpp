// Google Cloud client: service-account tokens, Cloud Monitoring and Cloud Logging.
#include "src/qxgcsclient.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "src/qxbase64.h"
#include "src/qxcloudcommon.h"
#include "src/qxdigest.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

// Obtains OAuth access tokens for service accounts and uses them to read metrics and log entries
// of Cloud SQL servers. A key file's JSON becomes a CloudApiRequest record, from which a signed
// assertion is built and traded for a token; tokens are shared by all threads through a map
// guarded by one mutex. FetchMetricDetails runs this whole chain itself, while GetOSDetails and
// the log functions take a token the caller already holds. GetOSDetails also relies on the metric
// kind that FetchMetricDetails stores, so the descriptor comes first. Answers are parsed as JSON
// whatever their HTTP status, and an "error" member in them is how a refusal is recognised.
const char kGcpScope[] = "https://www.googleapis.com/auth/cloud-platform";
const char kGcpCloudSqlService[] = "cloudsql.googleapis.com";
const char kGcpJwtGrantType[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";

namespace {

const char kTokenDefault[] = "https://oauth2.googleapis.com/token";
const char kMonitoringDefault[] = "https://monitoring.googleapis.com";
const char kLoggingDefault[] = "https://logging.googleapis.com";
const char kQuotaText[] = "Insufficient tokens for quota";
// Lifetime asked for in the token's claims, and how long before its end a token is renewed.
const int64_t kTokenLifetime = 3600;
const int64_t kTokenRenewBefore = 300;

// ------------------------------------------------------------------ JSON

int ParseJson(const char* text, size_t length, Json::Value& root, std::string& error) {
    return ParseCloudJson(text, length, root, error);
}

// Parses the body straight from the client's memory. Request also succeeds for answers such as
// 403, so the callers look for an "error" member in the parsed root.
int ParseJson(const qxHttpClient& client, Json::Value& root, std::string& error) {
    return ParseJson(client.GetResponse(), client.GetResponseLength(), root, error);
}

std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // The empty indentation makes the writer put the whole document on one line instead of its
    // default indented layout.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

const Json::Value* Member(const Json::Value& object, const char* name) { return CloudJsonMember(object, name); }

// Returns 1 only when the member exists and is a string; otherwise out keeps its former content,
// so callers clear it first or rely on the old value. The text is taken by its begin and end
// pointers, which keeps the length right even when the string holds a zero byte.
int StringMember(const Json::Value& object, const char* name, qxString& out) {
    const Json::Value* v = Member(object, name);
    if (!v || !v->isString()) return 0;
    const char* b = nullptr;
    const char* e = nullptr;
    v->getString(&b, &e);
    out.SetAs(b ? b : "", b ? static_cast<int>(e - b) : 0);
    return 1;
}

// ------------------------------------------------------------------ token cache

struct CachedToken {
    std::string token;
    // Epoch seconds from which the token is no longer handed out. It lies kTokenRenewBefore
    // seconds ahead of the real expiry, so a caller gets a token with some life left in it.
    int64_t renewAt;
};

// Guards the map returned by Cache(); each use of that map must sit between Lock and Unlock, early
// returns included. Because the mutex is never destroyed, threads still running while the process
// exits can go on using it.
qxMutex& CacheLock() {
    static qxMutex* lock = new qxMutex();  // lives to the end of the process
    return *lock;
}

std::map<std::string, CachedToken>& Cache() {
    static std::map<std::string, CachedToken>* cache = new std::map<std::string, CachedToken>();
    return *cache;
}

// Joins token address, issuer, subject and a SHA-256 of the private key with newlines. The hash
// gives a replaced key its own entry without keeping the key itself in the map. The project is
// left out, since the token belongs to the account and not to one project.
std::string CacheKey(const CloudApiRequest& request) {
    qxString keyHash;
    Sha256Hex(request.entry[kGcsPrivateKey].GetText(), keyHash);
    std::string key = request.entry[kGcsTokenUri].GetText();
    key += '\n';
    key += request.entry[kGcsIssuer].GetText();
    key += '\n';
    key += request.entry[kGcsSubject].GetText();
    key += '\n';
    key += keyHash.GetText();
    return key;
}

// ------------------------------------------------------------------ signing

int NoPassphrase(char*, int, int, void*) { return 0; }

// Reports the oldest queued OpenSSL error after the given text, or the text alone when the queue
// is empty. The rest of the queue is dropped so that it can't turn up in a later message on this
// thread.
void OpenSslError(const char* what, qxString& error) {
    char text[256] = "";
    const unsigned long code = ERR_get_error();
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    error.Sprintf("%s%s%s", what, text[0] ? ": " : "", text);
}

// Escapes a copy, because the record's entries must stay as they were read: the cache key and the
// endpoint check use the raw text.
void JsonEscaped(const qxString& text, qxString& out) {
    out.SetAs(text);
    out.EscapeJSON();
}

void AddBearer(qxHttpClient& client, const char* token) {
    qxString line;
    line.Sprintf("Authorization: Bearer %s", token ? token : "");
    client.AddHeader(line.GetText());
}

}  // namespace

CloudApiRequest::CloudApiRequest() = default;
CloudApiRequest::~CloudApiRequest() {
    // The private key leaves no copy behind in freed memory.
    qxString& key = entry[kGcsPrivateKey];
    // OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
    // optimised away.
    if (key.GetLength()) OPENSSL_cleanse(const_cast<char*>(key.GetText()), key.GetLength());
}

// Encodes to a separate string first, so that only the new characters are translated and the text
// already in out stays untouched. Each replacement is one character for one, which allows the edit
// in place. For example the bytes FB FF encode to "+/8" and are appended as "-_8".
void AppendBase64Url(const void* bytes, size_t count, qxString& out) {
    qxString plain;
    Base64EncodeText(bytes, count, plain, 0);
    char* p = const_cast<char*>(plain.GetText());
    for (unsigned i = 0; i < plain.GetLength(); ++i) {
        if (p[i] == '+')
            p[i] = '-';
        else if (p[i] == '/')
            p[i] = '_';
    }
    out.Add(plain);
}

int ParseGCSServiceAccount(const char* keyJson, CloudApiRequest& request, qxString& error) {
    error.Clear();
    Json::Value root;
    std::string parseError;
    const char* text = keyJson ? keyJson : "";
    // Valid JSON that is not an object, such as "[]", is refused here too, because the member
    // lookups below need an object.
    if (!ParseJson(text, strlen(text), root, parseError) || !root.isObject()) {
        error.SetAs("Invalid JSON Format");
        return 0;
    }
    // All five members are checked before any entry is written, so a refused key file leaves the
    // caller's record unchanged. The order of this list decides which missing member the error
    // names.
    static const char* const kRequired[] = {"project_id", "client_email", "auth_uri", "token_uri", "private_key"};
    for (const char* name : kRequired) {
        const Json::Value* v = Member(root, name);
        if (!v || !v->isString()) {
            error.Sprintf("'%s' not found ", name);
            return 0;
        }
    }
    StringMember(root, "project_id", request.entry[kGcsProjectId]);
    // The same address goes into subject and issuer: the account signs for itself.
    StringMember(root, "client_email", request.entry[kGcsSubject]);
    StringMember(root, "client_email", request.entry[kGcsIssuer]);
    StringMember(root, "private_key", request.entry[kGcsPrivateKey]);
    StringMember(root, "auth_uri", request.entry[kGcsAuthUri]);
    StringMember(root, "token_uri", request.entry[kGcsTokenUri]);
    // The parsed tree's copy of the key is wiped before it is freed.
    if (const Json::Value* key = Member(root, "private_key")) {
        const char* b = nullptr;
        const char* e = nullptr;
        if (key->getString(&b, &e) && b) OPENSSL_cleanse(const_cast<char*>(b), static_cast<size_t>(e - b));
    }
    return 1;
}

// Builds header and claims, joins them with a dot and signs exactly those bytes. The caller passes
// the time, so the claims and the cache expiry in GenerateGCSAccessToken count from the same
// second. out is filled only after signing has succeeded and stays empty on every failure.
int MakeGCSAssertion(const CloudApiRequest& request, int64_t now, qxString& out, qxString& error) {
    out.Clear();
    error.Clear();
    static const char kHeader[] = "{\"typ\":\"JWT\",\"alg\":\"RS256\"}";
    qxString iss, sub, scope, aud;
    // The claims are put together with Sprintf and not by the JSON writer, so each text must be
    // escaped first; a quote inside one would otherwise end its string early.
    JsonEscaped(request.entry[kGcsIssuer], iss);
    JsonEscaped(request.entry[kGcsSubject], sub);
    JsonEscaped(qxString(kGcpScope), scope);
    JsonEscaped(request.entry[kGcsTokenUri], aud);
    qxString claims;
    // With now = 1700000000 the claims carry iat 1700000000 and exp 1700003600.
    claims.Sprintf("{\"iss\":\"%s\",\"sub\": \"%s\",\"scope\":\"%s\",\"aud\":\"%s\",\"exp\":%" PRId64 ",\"iat\":%" PRId64 "}",
                   iss.GetText(), sub.GetText(), scope.GetText(), aud.GetText(), now + kTokenLifetime, now);
    qxString signingInput;
    AppendBase64Url(kHeader, strlen(kHeader), signingInput);
    signingInput.Add(".", 1);
    AppendBase64Url(claims.GetText(), claims.GetLength(), signingInput);

    const qxString& pem = request.entry[kGcsPrivateKey];
    // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as the
    // reason for a failure below.
    ERR_clear_error();
    // The BIO reads the record's own memory without copying it, so pem must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.GetText(), static_cast<int>(pem.GetLength()));
    // Without a callback OpenSSL would ask for a passphrase on the terminal when the PEM is
    // encrypted. NoPassphrase answers with length 0, so such a key fails to load and the thread
    // isn't left waiting.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) {
        OpenSslError("Unable to read the private key", error);
        return 0;
    }
    int ok = 0;
    // The header promises RS256, so a key of another type, such as an EC key, must be refused even
    // though OpenSSL could sign with it.
    if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        error.SetAs("The private key is not an RSA key");
    } else if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
        size_t length = 0;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(signingInput.GetText());
        // EVP_DigestSign runs twice: with a null buffer it only reports the largest signature
        // size, then the second call writes the signature and sets length to the bytes used. A
        // 2048-bit RSA key gives 256 bytes.
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data, signingInput.GetLength()) == 1 && length > 0) {
            std::unique_ptr<unsigned char[]> signature(new unsigned char[length]);
            if (EVP_DigestSign(ctx, signature.get(), &length, data, signingInput.GetLength()) == 1) {
                out.SetAs(signingInput);
                out.Add(".", 1);
                AppendBase64Url(signature.get(), length, out);
                ok = 1;
            }
        }
        if (!ok) OpenSslError("Unable to sign the token", error);
        EVP_MD_CTX_free(ctx);
    } else {
        error.SetAs("Unable to sign the token: out of memory");
    }
    EVP_PKEY_free(key);
    return ok;
}

// The result tells whether the endpoint answered, not whether a token came back. An unreadable
// answer or a refusal also returns 1, with the reason in error and token left as it was, so
// callers clear token beforehand and test its length afterwards.
int GenerateAutoToken(const char* tokenUrl, const char* assertion, qxString& token, qxString& error,
                      int64_t* expiresIn) {
    error.Clear();
    if (expiresIn) *expiresIn = 0;
    qxString body;
    // The assertion needs no form encoding, because base64url letters and dots have no special
    // meaning in a form body.
    body.Sprintf("grant_type=%s&assertion=%s", kGcpJwtGrantType, assertion ? assertion : "");
    qxHttpClient client;
    if (!client.Request(tokenUrl, "POST", body.GetText())) {
        error.Sprintf("GenerateAutoToken: Failed to get token: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    Json::Value root;
    std::string parseError;
    if (!ParseJson(client, root, parseError)) {
        error.Sprintf("GenerateAutoToken: %s", parseError.c_str());
        return 1;
    }
    StringMember(root, "access_token", token);
    if (expiresIn) {
        const Json::Value* e = Member(root, "expires_in");
        // A missing or non-integer "expires_in" leaves 0, which GenerateGCSAccessToken takes as no
        // lifetime given.
        if (e && e->isIntegral()) *expiresIn = e->asInt64();
    }
    // Google's refusal ("invalid_grant" and its description) says why there is no token.
    qxString code, description;
    if (StringMember(root, "error", code)) {
        StringMember(root, "error_description", description);
        error.Sprintf("%s%s%s", code.GetText(), description.GetLength() ? ": " : "", description.GetText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "GenerateAutoToken: %s", error.GetText());
    }
    return 1;
}

void ClearGCSTokenCache() {
    CacheLock().Lock();
    Cache().clear();
    CacheLock().Unlock();
}

// Looks in the cache first and asks the endpoint only when there is no entry or it is due for
// renewal. The lock is released during signing and the HTTP request, so a slow endpoint doesn't
// hold up other accounts. Two threads may therefore both fetch a token for the same account; the
// later one simply replaces the entry.
int GenerateGCSAccessToken(CloudApiRequest& request, qxString& token, qxString& error) {
    token.Clear();
    error.Clear();
    qxString endpoint;
    GetCloudSetting(kGcpTokenUrlKey, kTokenDefault, endpoint);
    // The assertion names token_uri as its audience but is posted to the configured endpoint, so
    // the two must be equal. The check comes before the cache and before signing, so a key file
    // can't direct a signed assertion to an address of its own choice.
    if (request.entry[kGcsTokenUri].Compare(endpoint.GetText()) != 0) {
        error.Sprintf("GenerateGCSAccessToken: The key's token_uri is not the configured token endpoint: %s",
                      request.entry[kGcsTokenUri].GetText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    const int64_t now = CloudNow();
    const std::string key = CacheKey(request);
    CacheLock().Lock();
    auto it = Cache().find(key);
    if (it != Cache().end()) {
        if (now < it->second.renewAt) {
            token.SetAs(it->second.token.c_str());
            CacheLock().Unlock();
            return 1;
        }
        // The entry has reached its renewal time. It is removed at once, so nothing stale remains
        // if the request below fails.
        Cache().erase(it);
    }
    CacheLock().Unlock();

    qxString assertion;
    if (!MakeGCSAssertion(request, now, assertion, error)) {
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "GenerateGCSAccessToken: %s", error.GetText());
        return 0;
    }
    int64_t expiresIn = 0;
    if (!GenerateAutoToken(endpoint.GetText(), assertion.GetText(), token, error, &expiresIn)) return 0;
    if (token.GetLength()) {
        int64_t expires = now + kTokenLifetime;
        // The shorter of the asked and the granted lifetime counts. An "expires_in" of 1800 gives
        // renewAt = now + 1500; without one it is now + 3600 - 300 = now + 3300.
        if (expiresIn > 0 && now + expiresIn < expires) expires = now + expiresIn;
        const int64_t renewAt = expires - kTokenRenewBefore;
        // A token granted for 300 seconds or less is already due for renewal. It is returned to
        // the caller but not cached.
        if (renewAt > now) {
            CacheLock().Lock();
            Cache()[key] = CachedToken{token.GetText(), renewAt};
            CacheLock().Unlock();
        }
    }
    return 1;
}

// Fills kind, value type and unit for info.metricType. An unusable key file returns 0 without a
// log line, while the later failures are logged. Descriptor members absent from the answer leave
// the matching info fields as they were.
int FetchMetricDetails(const char* keyJson, CloudMetricInfo& info) {
    CloudApiRequest request;
    qxString error;
    if (!ParseGCSServiceAccount(keyJson, request, error)) return 0;
    qxString token;
    if (!GenerateGCSAccessToken(request, token, error)) {
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "FetchMetricDetails: %s", error.GetText());
        return 0;
    }
    // A result of 1 with an empty token means the endpoint answered without granting one; error
    // then holds its reason, if it gave any.
    if (token.GetLength() == 0) {
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "FetchMetricDetails: No access token. %s", error.GetText());
        return 0;
    }
    qxString base, url;
    GetCloudBaseUrl(kGcpMonitoringUrlKey, kMonitoringDefault, base);
    url.Sprintf("%s/v3/projects/", base.GetText());
    AppendPercentEncoded(request.entry[kGcsProjectId].GetText(), url);
    url.Add("/metricDescriptors/");
    // A metric type contains slashes that belong to the resource path, hence the path variant here
    // and the plain one for the project id.
    AppendPercentEncodedPath(info.metricType.GetText(), url);
    qxHttpClient client;
    AddBearer(client, token.GetText());
    if (!client.Request(url.GetText(), "GET", "")) {
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "FetchMetricDetails: Failed to get Metric Details: %s",
                   client.GetErrorText());
        return 0;
    }
    Json::Value root;
    std::string parseError;
    if (!ParseJson(client, root, parseError)) {
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "FetchMetricDetails: %s", parseError.c_str());
        return 0;
    }
    if (const Json::Value* e = Member(root, "error")) {
        qxString message;
        if (e->isObject()) StringMember(*e, "message", message);
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "FetchMetricDetails: %s", message.GetText());
        return 0;
    }
    StringMember(root, "metricKind", info.metricKind);
    StringMember(root, "valueType", info.valueType);
    StringMember(root, "unit", info.unit);
    return 1;
}

// Asks for one aligned value over the last period seconds. The result tells only whether there was
// a readable answer; a number is present only when message is "SUCCESS". With result 1 and an
// empty value, message holds Google's error, "No data available", or nothing when the series had
// no usable point.
int GetOSDetails(const char* token, const char* projectId, const CloudMetricInfo& info, const char* filter,
                 int period, qxString& value, qxString& sampleTime, qxString& message) {
    value.Clear();
    message.Clear();
    const int64_t now = CloudNow();
    sampleTime.Sprintf("%" PRId64, now);
    qxString endTime, startTime;
    MakeCloudTimeText(now, endTime);
    MakeCloudTimeText(now - period, startTime);

    qxString base, url;
    GetCloudBaseUrl(kGcpMonitoringUrlKey, kMonitoringDefault, base);
    url.Sprintf("%s/v3/projects/", base.GetText());
    AppendPercentEncoded(projectId, url);
    url.Add("/timeSeries?filter=");
    AppendPercentEncoded(filter, url);
    url.Add("&interval.endTime=");
    AppendPercentEncoded(endTime.GetText(), url);
    url.Add("&interval.startTime=");
    AppendPercentEncoded(startTime.GetText(), url);
    // A gauge is a level, so its samples are averaged over time and then across series. Other
    // kinds are turned into a per-second rate. An empty metricKind also ends up in the rate
    // branch, so info must have been filled from the descriptor before.
    if (info.metricKind.EqualsNoCase("GAUGE"))
        url.Add("&aggregation.crossSeriesReducer=REDUCE_MEAN&aggregation.perSeriesAligner=ALIGN_MEAN");
    else
        url.Add("&aggregation.perSeriesAligner=ALIGN_RATE&aggregation.crossSeriesReducer=REDUCE_NONE");
    // The alignment period equals the length of the window, so the samples are folded into one
    // step. With period 300 the window is now - 300 to now and the alignment is "300s".
    url.AddSprintf("&aggregation.alignmentPeriod=%ds", period);

    qxHttpClient client;
    AddBearer(client, token);
    if (!client.Request(url.GetText(), "GET", "")) {
        message.Sprintf("GetOSDetails: HTTP error. Response: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", message.GetText());
        return 0;
    }
    Json::Value root;
    std::string parseError;
    if (!ParseJson(client, root, parseError)) {
        message.SetAs(parseError.c_str());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "GetOSDetails: %s", message.GetText());
        return 0;
    }
    const Json::Value* series = Member(root, "timeSeries");
    if (!series || !series->isArray()) {
        // An answer without series may be a refusal. Its message goes to the caller with result 1,
        // and only an error without a readable message counts as a failure.
        if (const Json::Value* e = Member(root, "error")) {
            if (!e->isObject() || !StringMember(*e, "message", message)) {
                qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "SetCompleteJson Error");
                return 0;
            }
            return 1;
        }
        message.SetAs("No data available");
        return 1;
    }
    // From here on, data of an unexpected shape is no failure: the call returns 1 with value and
    // message both empty.
    if (series->empty()) return 1;
    const Json::Value* points = Member((*series)[0], "points");
    if (!points || !points->isArray() || points->empty()) return 1;
    const Json::Value* typed = Member((*points)[0], "value");
    if (!typed || !typed->isObject()) return 1;
    double number = 0;
    int have = 0;
    if (const Json::Value* v = Member(*typed, "doubleValue")) {
        if (v->isNumeric()) {
            number = v->asDouble();
            have = 1;
        }
    } else if (const Json::Value* v = Member(*typed, "int64Value")) {
        // Written as a JSON string, sometimes as a plain number.
        if (v->isString()) {
            const std::string text = v->asString();
            char* end = nullptr;
            number = strtod(text.c_str(), &end);
            // The whole text must be a number. "42" is accepted and leaves as "42.000000", while
            // "42x" or an empty text gives no value.
            have = !text.empty() && end && *end == '\0';
        } else if (v->isNumeric()) {
            number = v->asDouble();
            have = 1;
        }
    } else if (const Json::Value* v = Member(*typed, "boolValue")) {
        if (v->isBool()) {
            number = v->asBool() ? 1 : 0;
            have = 1;
        }
    }
    if (!have) return 1;
    value.Sprintf("%f", number);
    message.SetAs("SUCCESS");
    return 1;
}

// Sends one request and hands back the raw response text, not a rewritten tree. It is parsed here
// only to tell a usable answer from an unreadable one or an error. The error text matters to
// ListGCSLogEntries, which searches it for the quota message.
int ReadGCSLogFile(const char* token, const char* url, const char* body, qxString& answer, qxString& error) {
    answer.Clear();
    error.Clear();
    qxHttpClient client;
    AddBearer(client, token);
    client.AddHeader("Content-Type: application/json");
    if (!client.Request(url, "POST", body)) {
        error.Sprintf("ReadGCSLogFile: Failed to get OS metrics: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    Json::Value root;
    std::string parseError;
    if (!ParseJson(client, root, parseError)) {
        error.SetAs(parseError.c_str());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "ReadGCSLogFile: %s", error.GetText());
        return 0;
    }
    if (const Json::Value* e = Member(root, "error")) {
        if (e->isObject()) StringMember(*e, "message", error);
        // Gives the caller a reason even when the error object carries no message.
        if (error.GetLength() == 0) error.SetAs("Unreadable error answer");
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "ReadGCSLogFile: %s", error.GetText());
        return 0;
    }
    answer.SetAs(client.GetResponse(), static_cast<int>(client.GetResponseLength()));
    return 1;
}

// Builds the filter and body once and then repeats the same request while the quota refuses it. On
// success answer holds a single page; the caller passes its "nextPageToken" back as pageToken to
// get the next one.
int ListGCSLogEntries(const char* token, const char* projectId, const char* instanceId, int kind, const char* start,
                      const char* end, const char* pageToken, qxString& answer, qxEvent* stop) {
    answer.Clear();
    const int64_t now = CloudNow();
    // A missing end or "all" leaves the window open at the top: no upper timestamp is put into the
    // filter, and to stays unused.
    const int endAll = !end || strcmp(end, "all") == 0;
    qxString from, to;
    if (start && strcmp(start, "all") == 0) {
        // 864000 seconds are 10 * 86400, ten days back from now.
        MakeCloudTimeText(now - 864000, from);
        if (!endAll) MakeCloudTimeText(now, to);
    } else {
        CloudWindowText(start, from);
        if (!endAll) CloudWindowText(end, to);
    }

    // Values inside the filter's quotes keep their own quotes and backslashes escaped.
    auto quoted = [](const char* text) {
        std::string out = "\"";
        for (const char* p = text ? text : ""; *p; ++p) {
            if (*p == '"' || *p == '\\') out += '\\';
            out += *p;
        }
        out += '"';
        return out;
    };
    const char* logFile = kind == 2 ? "mysql-general.log" : (kind == 3 ? "mysql.err" : "mysql-slow.log");
    qxString logId;
    logId.Sprintf("%s/%s", kGcpCloudSqlService, logFile);
    qxString filter;
    filter.Sprintf("logName=projects/%s/logs/", projectId ? projectId : "");
    // The log id itself contains a slash, so it is percent-encoded to remain a single segment of
    // the log name.
    AppendPercentEncoded(logId.GetText(), filter);
    qxString database;
    // Cloud SQL labels its entries with project and instance joined by a colon, such as
    // "shop:db1".
    database.Sprintf("%s:%s", projectId ? projectId : "", instanceId ? instanceId : "");
    std::string text = filter.GetText();
    // Comparisons on separate lines of a Logging filter are joined as AND, so an entry must match
    // the log name, the database and the time bounds.
    text += "\nresource.labels.database_id=" + quoted(database.GetText());
    text += "\ntimestamp>=" + quoted(from.GetText());
    if (!endAll) text += "\ntimestamp<=" + quoted(to.GetText());

    Json::Value body(Json::objectValue);
    qxString resource;
    resource.Sprintf("projects/%s", projectId ? projectId : "");
    body["resourceNames"].append(resource.GetText());
    body["filter"] = text;
    // An empty pageToken counts as none and asks for the first page.
    if (pageToken && *pageToken) body["pageToken"] = pageToken;
    body["pageSize"] = 1000;
    const std::string bodyText = WriteJson(body);

    qxString base, url;
    GetCloudBaseUrl(kGcpLoggingUrlKey, kLoggingDefault, base);
    url.Sprintf("%s/v2/entries:list?fields=entries(httpRequest,resource/labels,textPayload,timestamp),nextPageToken",
                base.GetText());
    qxString error;
    for (int retry = 0;; ++retry) {
        if (ReadGCSLogFile(token, url.GetText(), bodyText.c_str(), answer, error)) return 1;
        // Only the quota refusal is worth repeating; any other error ends the call at once,
        // already logged by ReadGCSLogFile.
        if (!strstr(error.GetText(), kQuotaText)) return 0;
        // retry counts the repeats already made, so the first request comes on top: a limit of 5
        // allows six requests in all.
        if (retry >= kCloudQuotaRetries) {
            qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "ListGCSLogEntries: Still refused for the quota after %d retries",
                       kCloudQuotaRetries);
            return 0;
        }
        if (!CloudQuotaWait(stop)) return 0;
    }
}
