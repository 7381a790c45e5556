// Amazon RDS and CloudWatch client: Signature Version 4 requests and their XML answers.
#include "src/qxrdsclient.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tinyxml2.h>

#include "src/qxcloudcommon.h"
#include "src/qxdigest.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// The same name goes into the string to sign, the presigned query and the Authorization header;
// the service recomputes the signature from it, so the three must agree.
const char kAlgorithm[] = "AWS4-HMAC-SHA256";
// Both builders sign a GET with an empty body, so the last line of their canonical requests is
// this constant. A request with a body would need the hash of that body instead.
const char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kRdsDefaultHost[] = "rds.%s.amazonaws.com";
const char kMonitoringDefaultHost[] = "monitoring.%s.amazonaws.com";
// A list that keeps answering with a further page is given up after this many pages.
const int kMaxListPages = 1000;

// A missing element, an empty one and one that does not begin with text all give "", so callers
// can nest lookups and test the first character without null checks. The pointer belongs to the
// XMLDocument and dies with it.
const char* ElementText(const XMLElement* e) {
    const char* text = e ? e->GetText() : nullptr;
    return text ? text : "";
}

int Empty(const qxString& s) { return s.GetLength() == 0; }

// "%04d%02d%02dT%02d%02d%02dZ" and "%04d%02d%02d" of a UTC time.
void AmzTimes(int64_t when, qxString* requestTime, qxString* dateStamp) {
    // 1700000000 gives "20231114T221320Z" and "20231114". Taking both texts from one instant keeps
    // the date in the credential scope equal to the date in the request time, which Signature
    // Version 4 requires. Either output may be null when it is not wanted.
    const time_t t = static_cast<time_t>(when);
    struct tm p;
    memset(&p, 0, sizeof p);
    gmtime_r(&t, &p);
    if (requestTime)
        requestTime->Sprintf("%04d%02d%02dT%02d%02d%02dZ", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                             p.tm_min, p.tm_sec);
    if (dateStamp) dateStamp->Sprintf("%04d%02d%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

// The key is binary and carries its length, while data is a C string that ends at its first zero
// byte. The 32-byte result can serve as the key of the next step, which is how the signing
// functions chain their calls.
int HmacSha256(const unsigned char* key, size_t keyLen, const char* data, unsigned char out[32]) {
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(data),
              strlen(data), out, &len) ||
        len != 32)
        return 0;
    return 1;
}

// Both request builders test this before they format anything, so a blank field ends in a logged
// refusal and not in a request the service would reject.
int CredentialsComplete(const AwsCredentials& aws) {
    return !Empty(aws.aws_dbidentifier) && !Empty(aws.aws_region) && !Empty(aws.aws_access_key) &&
           !Empty(aws.aws_secret_key);
}

// Signs the canonical request for the scope; signature receives the hex text.
int SignCanonicalRequest(const AwsCredentials& aws, const char* requestTime, const char* dateStamp,
                         const char* service, const qxString& canonicalRequest, qxString& scope,
                         qxString& signature) {
    // Date, region and service appear here and again in the key derivation below. If the two sets
    // differed, the service would derive another key and the signature would not match. The scope
    // is handed back because the Authorization header repeats it.
    scope.Sprintf("%s/%s/%s/%s", dateStamp, aws.aws_region.GetText(), service, "aws4_request");
    qxString stringToSign;
    BuildAwsStringToSign(requestTime, scope.GetText(), canonicalRequest.GetText(), stringToSign);
    qxString key;
    // GetRdsSignatureKey does not add the "AWS4" prefix itself, so it has to be put on here.
    key.Sprintf("AWS4%s", aws.aws_secret_key.GetText());
    const int ok = GetRdsSignatureKey(key.GetText(), dateStamp, aws.aws_region.GetText(), stringToSign.GetText(),
                                      signature, service);
    // The buffer holds the secret key in clear. OPENSSL_cleanse is used because an ordinary
    // overwrite just before the string is destroyed may be optimised away.
    OPENSSL_cleanse(const_cast<char*>(key.GetText()), key.GetLength());
    return ok;
}

// The number after the first ":" of a marker ("hour:offset"); 0 without one.
long long MarkerOffset(const char* marker) {
    // "7:4096" gives 4096, while "0", an empty text and null give 0. BuildPresigned uses this to
    // decide whether a marker points past the start of a file.
    const char* colon = marker ? strchr(marker, ':') : nullptr;
    return colon ? strtoll(colon + 1, nullptr, 10) : 0;
}

// Comma-separated pieces, trimmed; empty pieces kept so positions line up.
std::vector<std::string> SplitCommaList(const char* text) {
    // "a, ,b" gives "a", "" and "b". An empty text gives one empty piece, and only a null pointer
    // gives none.
    std::vector<std::string> pieces;
    if (!text) return pieces;
    const char* start = text;
    // The terminating zero is handled inside the loop as a separator, so the last piece is stored
    // before the loop ends.
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            const char* b = start;
            const char* e = p;
            while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n')) ++b;
            while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
            pieces.emplace_back(b, static_cast<size_t>(e - b));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return pieces;
}

void AddEntry(qxDictionary& out, const char* key, const char* value) {
    // Key and value are fresh heap strings passed to the table; nothing here keeps or frees them.
    out.Insert<qxString>(new qxString(key), new qxString(value));
}

// "Code: %s, Error: %s \n" for every Code and the Message after it under an Error element.
void ErrorLines(const XMLElement* error, qxString& out) {
    out.Clear();
    for (const XMLElement* e = error ? error->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        if (strcmp(e->Name(), "Code") != 0) continue;
        // The search runs forward from the Code, so a Message placed before its Code is not found
        // and the error text stays empty. Two Codes followed by a single Message both report that
        // Message.
        const XMLElement* message = e->NextSiblingElement("Message");
        out.AddSprintf("Code: %s, Error: %s \n", ElementText(e), ElementText(message));
    }
}

void LogErrorResponse(const XMLDocument& doc, const char* operation) {
    const XMLElement* root = doc.RootElement();
    // Reads only the first Error directly under the root. If it is absent or has no Code, the log
    // line says so, so the failure still leaves a trace.
    qxString lines;
    ErrorLines(root ? root->FirstChildElement("Error") : nullptr, lines);
    qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s: Error response. %s", operation,
               lines.GetLength() ? lines.GetText() : "(no error code)");
}

// The root of a validated answer when it has the expected name (any case); logs otherwise.
const XMLElement* ExpectRoot(const XMLDocument& doc, const char* expected) {
    // The element returned is owned by doc, so doc must outlive every use of it. The name is
    // compared without regard to case, unlike the test for "ErrorResponse" in ValidateXml.
    const XMLElement* root = doc.RootElement();
    if (!root || strcasecmp(root->Name(), expected) != 0) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "Expected root element: %s. Found: %s", expected,
                   root ? root->Name() : "");
        return nullptr;
    }
    return root;
}

// Reads "YYYY-MM-DD" with an optional "THH:MM:SS" (fraction and zone letter ignored) as UTC.
int ParseAwsTimestamp(const char* text, int64_t& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // %n is not counted in sscanf's result, so three fields mean success, and used then tells
    // where the date ended.
    if (!text || sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return 0;
    const char* rest = text + used;
    // For "2024-05-01T12:30:00.123Z" used is 10 and more is 8, so rest moves 9 characters on to
    // ".123Z"; the fraction and the "Z" are then skipped. A date alone means midnight.
    if (*rest == 'T' || *rest == 't' || *rest == ' ') {
        int more = 0;
        if (sscanf(rest + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &more) != 3) return 0;
        rest += 1 + more;
        if (*rest == '.')
            for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
            }
        if (*rest == 'Z' || *rest == 'z') ++rest;
    }
    // Anything left over rejects the text. A numeric zone such as "+02:00" therefore fails and is
    // not silently read as UTC.
    if (*rest != '\0') return 0;
    // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm reads the fields as UTC whatever the time zone of the host, which mktime would not.
    // out is written only here, so a failed parse leaves the caller's value alone.
    out = static_cast<int64_t>(timegm(&t));
    return 1;
}

// A rotated file's suffix: "YYYY-MM-DD.HH" gives its UTC instant (kind 2), "H" or "HH" its
// hour (kind 1); anything else kind 0.
int ReadRotationSuffix(const char* suffix, int64_t& instant, int& hour) {
    const size_t len = strlen(suffix);
    if (len == 0) return 0;
    // Length decides the form: one or two characters can only be an hour, anything longer must be
    // the full date and hour.
    if (len > 2) {
        int y = 0, mo = 0, d = 0, h = 0, used = 0;
        // used must equal the whole length, so "2024-05-01.07" is accepted but "2024-05-01.07.gz"
        // is not.
        if (sscanf(suffix, "%4d-%2d-%2d.%2d%n", &y, &mo, &d, &h, &used) != 4 || static_cast<size_t>(used) != len)
            return 0;
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23) return 0;
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        instant = static_cast<int64_t>(timegm(&t));
        hour = h;
        return 2;
    }
    // atoi would read "7x" as 7 and "x" as 0, so every character is checked first.
    for (size_t i = 0; i < len; ++i)
        if (suffix[i] < '0' || suffix[i] > '9') return 0;
    // hour is written even when it is out of range, as with "99"; callers may use it only when the
    // kind returned is not 0.
    hour = atoi(suffix);
    return hour <= 23 ? 1 : 0;
}

// The text after the base name (and its "."), or null when name does not begin with base.
const char* SuffixAfterBase(const char* name, const char* base, size_t baseLen) {
    // With base "slow.log", "slow.log.7" gives "7" and "slow.log" gives "". The "." is optional
    // and the match is a plain prefix, so "slow.logs" gives "s"; it is left to ReadRotationSuffix
    // to turn such names down. An empty base matches every name.
    if (strncasecmp(name, base, baseLen) != 0) return nullptr;
    const char* rest = name + baseLen;
    if (*rest == '.') ++rest;
    return rest;
}

int64_t HourFloor(int64_t t) {
    // The C++ remainder of a negative number is not positive, so it is shifted up first: -1 gives
    // -3600, not 0. For 7260 the result is 7200.
    int64_t r = t % 3600;
    if (r < 0) r += 3600;
    return t - r;
}

int UtcHour(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm p;
    memset(&p, 0, sizeof p);
    gmtime_r(&tt, &p);
    return p.tm_hour;
}

int BuildPresigned(const AwsCredentials& aws, int action, const char* fileName, const char* marker, int lineCount,
                   const char* pageMarker, int filter, int64_t now, qxString& url) {
    // Cleared before the checks, so a refused build leaves no older signed URL behind.
    url.Clear();
    // A download needs both pointers, but the marker may be an empty text, which means reading
    // from the start. This test comes first, and CallRdsApi relies on it to report missing
    // arguments.
    if (action == kRdsDownloadLogFile && (!fileName || !marker)) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "BuildRdsApiRequest: Empty value for Log file name or Marker");
        return 0;
    }
    if (!CredentialsComplete(aws)) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "BuildRdsApiRequest: Empty value for the required parameters");
        return 0;
    }
    qxString host;
    if (!GetCloudRegionalHost(kAwsRdsHostKey, kRdsDefaultHost, aws.aws_region.GetText(), host)) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "BuildRdsApiRequest: Invalid region or RDS endpoint: %s",
                   aws.aws_region.GetText());
        return 0;
    }
    qxString requestTime, dateStamp;
    AmzTimes(now, &requestTime, &dateStamp);
    qxString scope;
    // The scope is part of X-Amz-Credential, which is itself a signed parameter, so it is needed
    // before SignCanonicalRequest runs. That function later writes the same text into it again.
    scope.Sprintf("%s/%s/%s/%s", dateStamp.GetText(), aws.aws_region.GetText(), "rds", "aws4_request");
    qxString credential;
    credential.Sprintf("%s/%s", aws.aws_access_key.GetText(), scope.GetText());

    std::vector<AwsParam> params;
    if (action == kRdsDownloadLogFile) {
        params.emplace_back("Action", "DownloadDBLogFilePortion");
        params.emplace_back("LogFileName", fileName);
        // lineCount is only a switch: any value but 0 asks for the fixed 2000 lines and leaves the
        // marker out. With 0 the marker is sent only if its offset is above 0, so "7:4096" is sent
        // and "7:0" is not.
        if (lineCount)
            params.emplace_back("NumberOfLines", "2000");
        else if (MarkerOffset(marker) > 0)
            params.emplace_back("Marker", marker);
    } else {
        params.emplace_back("Action", "DescribeDBLogFiles");
        // The marker of a listing names the next page, not a place in a file, so it is passed on
        // unchanged and without the offset test.
        if (pageMarker && *pageMarker) params.emplace_back("Marker", pageMarker);
        // The filter number is the index. Slot 0 is a placeholder that the range test keeps out,
        // so 0 and every unknown number list the files without a name filter.
        static const char* const kFilters[] = {nullptr, "slowquery", "general", "error", "audit"};
        if (filter >= 1 && filter <= 4) params.emplace_back("FilenameContains", kFilters[filter]);
    }
    params.emplace_back("DBInstanceIdentifier", aws.aws_dbidentifier.GetText());
    params.emplace_back("X-Amz-Algorithm", kAlgorithm);
    params.emplace_back("X-Amz-Credential", credential.GetText());
    params.emplace_back("X-Amz-Date", requestTime.GetText());
    // Seconds counted from X-Amz-Date, so the URL stays usable for 25 minutes.
    params.emplace_back("X-Amz-Expires", "1500");
    // Only host is signed, so the finished URL can be fetched without any extra header.
    params.emplace_back("X-Amz-SignedHeaders", "host");
    params.emplace_back("Version", "2014-09-01");

    qxString query;
    BuildAwsCanonicalQuery(params, query);
    qxString headerBlock;
    // The line break belongs to the header line itself. BuildAwsCanonicalRequest adds another
    // after the block, which makes the empty line the format demands.
    headerBlock.Sprintf("host:%s\n", host.GetText());
    qxString canonical;
    BuildAwsCanonicalRequest("GET", "/", query.GetText(), headerBlock.GetText(), "host", kEmptyPayloadHash, canonical);
    qxString signature;
    if (!SignCanonicalRequest(aws, requestTime.GetText(), dateStamp.GetText(), "rds", canonical, scope, signature))
        return 0;
    // The signature covers the query, so it cannot be in it and is appended last. Its hex digits
    // need no percent encoding, and the rest must be the very text that was signed.
    url.Sprintf("https://%s/?%s&X-Amz-Signature=%s", host.GetText(), query.GetText(), signature.GetText());
    return 1;
}

int BuildHeaderSigned(const AwsCredentials& aws, qxString& url, qxString& authorization, qxString& requestTime,
                      const char* metricName, int period, qxString& sampleTime, int64_t now) {
    // A failed build leaves these three texts empty. sampleTime is written only after the checks
    // have passed and otherwise keeps its old value.
    url.Clear();
    authorization.Clear();
    requestTime.Clear();
    if (!CredentialsComplete(aws) || !metricName || !*metricName) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "BuildRdsApiRequest: Empty value for the required parameters");
        return 0;
    }
    qxString host;
    if (!GetCloudRegionalHost(kAwsMonitoringHostKey, kMonitoringDefaultHost, aws.aws_region.GetText(), host)) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr,
                   "BuildRdsApiRequest: Invalid region or CloudWatch endpoint: %s", aws.aws_region.GetText());
        return 0;
    }
    // Rounds down to whole minutes with a floor of 60: 0 and 119 give 60, 150 gives 120 and 300
    // stays 300.
    period = period < 120 ? 60 : period - period % 60;
    // The time of asking in epoch seconds, not the timestamp of the data point that comes back.
    sampleTime.Sprintf("%" PRId64, now);
    qxString endTime, startTime, dateStamp;
    AmzTimes(now, &endTime, &dateStamp);
    // A one-minute period looks back five minutes, so several points may be returned and
    // ReadCloudwatchAnswer picks the newest. A longer period looks back exactly one period: 300
    // starts at now - 300.
    AmzTimes(period == 60 ? now - 300 : now - period, &startTime, nullptr);
    // The end of the window and the request time are the same instant. The caller must send this
    // exact text as x-amz-date, because it is signed below.
    requestTime.SetAs(endTime);

    qxString periodText;
    periodText.Sprintf("%d", period);
    const std::vector<AwsParam> params = {
        {"Action", "GetMetricStatistics"},
        {"Dimensions.member.1.Name", "DBInstanceIdentifier"},
        {"Dimensions.member.1.Value", aws.aws_dbidentifier.GetText()},
        {"EndTime", endTime.GetText()},
        {"MetricName", metricName},
        {"Namespace", "AWS/RDS"},
        {"Period", periodText.GetText()},
        {"StartTime", startTime.GetText()},
        {"Statistics.member.1", "Average"},
        {"Version", "2010-08-01"},
    };
    qxString query;
    BuildAwsCanonicalQuery(params, query);
    qxString headerBlock;
    // Header lines must be in name order, and the list passed as signed headers must name the same
    // ones in the same order. Adding a header means changing both, as well as the list in the
    // Authorization text.
    headerBlock.Sprintf("host:%s\nx-amz-date:%s\n", host.GetText(), requestTime.GetText());
    qxString canonical;
    BuildAwsCanonicalRequest("GET", "/", query.GetText(), headerBlock.GetText(), "host;x-amz-date", kEmptyPayloadHash,
                             canonical);
    qxString scope, signature;
    if (!SignCanonicalRequest(aws, requestTime.GetText(), dateStamp.GetText(), "monitoring", canonical, scope,
                              signature))
        return 0;
    authorization.Sprintf("%s Credential=%s/%s, SignedHeaders=host;x-amz-date, Signature=%s", kAlgorithm,
                          aws.aws_access_key.GetText(), scope.GetText(), signature.GetText());
    // The URL carries the query exactly as it was signed.
    url.Sprintf("https://%s/?%s", host.GetText(), query.GetText());
    return 1;
}

}  // namespace

// ------------------------------------------------------------------------------- signing

int GetAwsSigningKey(const char* secret, const char* dateStamp, const char* region, const char* service,
                     unsigned char key[32]) {
    // Unlike GetRdsSignatureKey, this takes the bare secret and adds the "AWS4" prefix itself;
    // passing a secret that already has the prefix would give a wrong key.
    qxString keyText;
    keyText.Sprintf("AWS4%s", secret ? secret : "");
    unsigned char a[32], b[32];
    // Each HMAC is keyed with the result of the one before: date, region, service, then the fixed
    // ending. The two buffers take turns so that a step never writes over the key it is reading,
    // and the chain stops at the first failure.
    int ok = HmacSha256(reinterpret_cast<const unsigned char*>(keyText.GetText()), keyText.GetLength(),
                        dateStamp ? dateStamp : "", a) &&
             HmacSha256(a, 32, region ? region : "", b) && HmacSha256(b, 32, service ? service : "", a) &&
             HmacSha256(a, 32, "aws4_request", key);
    // The intermediate keys could sign requests for that day, so they are wiped whether or not the
    // chain succeeded.
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_cleanse(const_cast<char*>(keyText.GetText()), keyText.GetLength());
    return ok;
}

int GetRdsSignatureKey(const char* key, const char* dateStamp, const char* region, const char* stringToSign,
                       qxString& signature, const char* service) {
    // An empty signature is what a caller sees after a failure, since the hex text is added only
    // when all five steps worked.
    signature.Clear();
    const char* k = key ? key : "";
    unsigned char a[32], b[32];
    // The same four-step chain as in GetAwsSigningKey, with the string to sign as a fifth step.
    // key must already begin with "AWS4". The final signature lands in a, not in b.
    const int ok = HmacSha256(reinterpret_cast<const unsigned char*>(k), strlen(k), dateStamp ? dateStamp : "", a) &&
                   HmacSha256(a, 32, region ? region : "", b) && HmacSha256(b, 32, service ? service : "", a) &&
                   HmacSha256(a, 32, "aws4_request", b) && HmacSha256(b, 32, stringToSign ? stringToSign : "", a);
    if (ok) BytesToHex(a, 32, signature);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    if (!ok) qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "GetRdsSignatureKey: Failed to generate HMAC");
    return ok;
}

void BuildAwsCanonicalQuery(const std::vector<AwsParam>& params, qxString& out) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    // Names and values are encoded before sorting because Signature Version 4 orders the encoded
    // text; sorting first could give another order for names with special characters.
    for (const AwsParam& p : params) {
        qxString name, value;
        AppendPercentEncoded(p.first.data(), p.first.size(), name);
        AppendPercentEncoded(p.second.data(), p.second.size(), value);
        encoded.emplace_back(std::string(name.GetText(), name.GetLength()),
                             std::string(value.GetText(), value.GetLength()));
    }
    // std::string compares bytes as unsigned char: byte order.
    std::sort(encoded.begin(), encoded.end());
    // The pairs b=2 and a=1 come out as "a=1&b=2", so callers may list parameters in any order.
    // They put this same text into the URL, which keeps the sent query equal to the signed one.
    out.Clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (i) out.Add("&", 1);
        out.Add(encoded[i].first.data(), static_cast<int>(encoded[i].first.size()));
        out.Add("=", 1);
        out.Add(encoded[i].second.data(), static_cast<int>(encoded[i].second.size()));
    }
}

void BuildAwsCanonicalRequest(const char* method, const char* path, const char* query, const char* headerBlock,
                              const char* signedHeaders, const char* payloadHash, qxString& out) {
    out.Clear();
    // For a presigned URL the result is "GET", "/", the query, the host line, an empty line,
    // "host" and the payload hash. There is no line break after the hash; a single extra byte
    // would change the signature.
    out.Append(method).Append("\n").Append(path).Append("\n").Append(query).Append("\n");
    out.Append(headerBlock).Append("\n").Append(signedHeaders).Append("\n").Append(payloadHash);
}

void BuildAwsStringToSign(const char* requestTime, const char* scope, const char* canonicalRequest, qxString& out) {
    // The canonical request enters only as its hash, so the text to sign is always four lines:
    // algorithm, time, scope and hash.
    qxString hash;
    Sha256Hex(canonicalRequest ? canonicalRequest : "", hash);
    out.Sprintf("%s\n%s\n%s\n%s", kAlgorithm, requestTime, scope, hash.GetText());
}

int BuildRdsApiRequest(const AwsCredentials& aws, int action, const char* fileName, const char* marker,
                       int lineCount, const char* pageMarker, int filter, qxString& url) {
    // The clock is read once and passed down, so every date in the request comes from the same
    // second even around midnight.
    return BuildPresigned(aws, action, fileName, marker, lineCount, pageMarker, filter, CloudNow(), url);
}

int BuildRdsApiRequest(const AwsCredentials& aws, qxString& url, qxString& authorization, qxString& requestTime,
                       const char* metricName, int period, qxString& sampleTime) {
    return BuildHeaderSigned(aws, url, authorization, requestTime, metricName, period, sampleTime, CloudNow());
}

// ------------------------------------------------------------------------------- answers

int ValidateXml(const char* text, XMLDocument& doc) {
    // Null is parsed like an empty text, which tinyxml2 reports as an empty document, so both end
    // as kXmlNoRoot and not as malformed XML.
    const char* input = text ? text : "";
    if (doc.Parse(input) != tinyxml2::XML_SUCCESS) {
        if (doc.ErrorID() == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) {
            qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "ValidateXml: Unable to get the root element");
            return kXmlNoRoot;
        }
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "ValidateXml: Validation failed. %s. (Near) %s. (End) %s",
                   doc.ErrorName(), doc.ErrorStr() ? doc.ErrorStr() : "", "");
        return kXmlMalformed;
    }
    const XMLElement* root = doc.RootElement();
    // Text holding just a declaration or a comment parses without error but has no root element.
    // After this test the callers can use the root of an accepted document without checking it.
    if (!root) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "ValidateXml: Unable to get the root element");
        return kXmlNoRoot;
    }
    // An error answer is well-formed XML, so doc stays filled and the caller can read the Code and
    // Message from it.
    return strcmp(root->Name(), "ErrorResponse") == 0 ? kXmlErrorResponse : kXmlValid;
}

int ValidateXml(const char* text) {
    // The document is dropped on return; use the other form when the content is needed too.
    XMLDocument doc;
    return ValidateXml(text, doc);
}

int ReadRdsLogListAnswer(const char* xml, qxDictionary& out, qxString& nextMarker) {
    // Cleared before parsing, so a failed or error answer never leaves the previous page's marker
    // for the paging loop to follow.
    nextMarker.Clear();
    XMLDocument doc;
    const int valid = ValidateXml(xml, doc);
    if (valid == kXmlErrorResponse) {
        LogErrorResponse(doc, "CallRdsApi");
        return kXmlErrorResponse;
    }
    if (valid != kXmlValid) return 0;
    const XMLElement* root = ExpectRoot(doc, "DescribeDBLogFilesResponse");
    if (!root) return 0;
    const XMLElement* result = root->FirstChildElement("DescribeDBLogFilesResult");
    nextMarker.SetAs(ElementText(result ? result->FirstChildElement("Marker") : nullptr));
    const XMLElement* files = result ? result->FirstChildElement("DescribeDBLogFiles") : nullptr;
    const XMLElement* detail = files ? files->FirstChildElement("DescribeDBLogFilesDetails") : nullptr;
    // A page without file entries counts as a failure, even if it carried a marker, which has
    // already been copied to nextMarker by then.
    if (!detail) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr,
                   "Unable to get `DescribeDBLogFilesDetails` node. No log files returned.");
        return 0;
    }
    for (; detail; detail = detail->NextSiblingElement("DescribeDBLogFilesDetails")) {
        const char* name = ElementText(detail->FirstChildElement("LogFileName"));
        const char* size = ElementText(detail->FirstChildElement("Size"));
        // The table maps a file name to its size as text. An entry that lacks either one is
        // skipped without failing the page.
        if (*name && *size) AddEntry(out, name, size);
    }
    return 1;
}

int ReadRdsLogPortionAnswer(const char* xml, const char* fileName, qxDictionary& out) {
    XMLDocument doc;
    const int valid = ValidateXml(xml, doc);
    if (valid == kXmlErrorResponse) {
        LogErrorResponse(doc, "CallRdsApi");
        return kXmlErrorResponse;
    }
    if (valid != kXmlValid) return 0;
    const XMLElement* root = ExpectRoot(doc, "DownloadDBLogFilePortionResponse");
    if (!root) return 0;
    const XMLElement* result = root->FirstChildElement("DownloadDBLogFilePortionResult");
    const XMLElement* pending = result ? result->FirstChildElement("AdditionalDataPending") : nullptr;
    // The element only has to be present with some text; whether it says that more data is waiting
    // is not passed on.
    if (!pending || !pending->GetText()) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "Unexpected XML. Unable to get the `Marker` node");
        return 0;
    }
    const char* marker = ElementText(result->FirstChildElement("Marker"));
    const char* data = ElementText(result->FirstChildElement("LogFileData"));
    // Two entries are made per file: "marker_" plus the name holds the position to continue from,
    // and the name itself holds the data. Without a marker neither is added, yet the result is
    // still 1.
    if (*marker) {
        qxString key;
        key.Sprintf("marker_%s", fileName ? fileName : "");
        AddEntry(out, key.GetText(), marker);
        AddEntry(out, fileName ? fileName : "", data);
    }
    return 1;
}

int ReadCloudwatchAnswer(const char* xml, qxString& value, qxString& unit, qxString& message) {
    value.Clear();
    unit.Clear();
    message.Clear();
    XMLDocument doc;
    const int valid = ValidateXml(xml, doc);
    // Error answers are let through here so that their code and text can reach the caller in
    // message.
    if (valid != kXmlValid && valid != kXmlErrorResponse) {
        message.SetAs("Could not parse response for metric");
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "%s", message.GetText());
        return 0;
    }
    const XMLElement* root = doc.RootElement();
    if (const XMLElement* error = root->FirstChildElement("Error")) {
        ErrorLines(error, message);
        // Keeps message from being empty when the Error element has no Code, so the caller always
        // has something to show.
        if (message.GetLength() == 0) message.SetAs("Code: , Error:  \n");
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", message.GetText());
        return 0;
    }
    const XMLElement* result = root->FirstChildElement("GetMetricStatisticsResult");
    const XMLElement* points = result ? result->FirstChildElement("Datapoints") : nullptr;
    int64_t newest = 0;
    int found = 0;
    for (const XMLElement* m = points ? points->FirstChildElement("member") : nullptr; m;
         m = m->NextSiblingElement("member")) {
        const XMLElement* average = m->FirstChildElement("Average");
        // The Unit after the Average is preferred; if there is none, a Unit anywhere in the same
        // member is taken.
        const XMLElement* unitElement = average ? average->NextSiblingElement("Unit") : nullptr;
        if (!unitElement) unitElement = m->FirstChildElement("Unit");
        const XMLElement* stamp = m->FirstChildElement("Timestamp");
        int64_t when = 0;
        // One missing or unreadable timestamp rejects the whole answer, and the value and unit
        // already taken from earlier points are cleared again.
        if (!ParseAwsTimestamp(ElementText(stamp), when)) {
            value.Clear();
            unit.Clear();
            message.SetAs("Could not parse response for metric");
            qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "%s", message.GetText());
            return 0;
        }
        if (!average || when <= 0) continue;
        // The newest point wins, whatever order the answer lists them in.
        if (!found || when >= newest) {
            // Points at 12:01, 12:03 and 12:02 leave the value of 12:03. Of two points with equal
            // times the one listed later is kept.
            newest = when;
            found = 1;
            value.SetAs(ElementText(average));
            unit.SetAs(ElementText(unitElement));
        }
    }
    // Reached when the window held no usable point. It returns 0 like a failure, so message is
    // what tells the two apart.
    if (!found) {
        message.SetAs("No data point returned by the CloudWatch API call");
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", message.GetText());
        return 0;
    }
    message.SetAs("SUCCESS");
    return 1;
}

// ------------------------------------------------------------------------------- calls

int CallRdsApi(const AwsCredentials& aws, int action, qxDictionary* out, const qxString* fileNames,
               const qxString* markers, int lineCount, int filter) {
    if (action != kRdsListLogFiles && action != kRdsDownloadLogFile) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "CallRdsApi: Unknown action %d", action);
        return 0;
    }
    if (!out) {
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "CallRdsApi: No result table");
        return 0;
    }
    qxHttpClient client;
    qxString url;
    if (action == kRdsDownloadLogFile) {
        if (!fileNames || !markers) {
            // Called only for the log entry: with a null argument the builder reports the missing
            // value and returns 0 without making a URL.
            BuildRdsApiRequest(aws, action, fileNames ? fileNames->GetText() : nullptr,
                               markers ? markers->GetText() : nullptr, lineCount, nullptr, 0, url);
            return 0;
        }
        // Names and markers are paired by position, which is why SplitCommaList keeps empty
        // pieces. With "a,b" and ",7:4096", file a starts at its beginning and b continues from
        // 4096.
        const std::vector<std::string> names = SplitCommaList(fileNames->GetText());
        const std::vector<std::string> marks = SplitCommaList(markers->GetText());
        for (size_t i = 0; i < names.size(); ++i) {
            // Also skips the empty last piece of a list that ends in a comma, as
            // FilterRdsLogFilesByHour produces.
            if (names[i].empty()) continue;
            // A list of markers shorter than the names is allowed; the remaining files are read
            // without a marker.
            const char* marker = i < marks.size() ? marks[i].c_str() : "";
            // Each file gets one request and so one portion. A failure stops the loop, but entries
            // of the files before it stay in the table.
            if (!BuildRdsApiRequest(aws, action, names[i].c_str(), marker, lineCount, nullptr, 0, url)) return 0;
            if (!client.Request(url.GetText(), "GET", "")) {
                qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "CallRdsApi: HTTP error. Response: %s",
                           client.GetErrorText());
                return 0;
            }
            if (!ReadRdsLogPortionAnswer(client.GetResponse(), names[i].c_str(), *out)) return 0;
        }
        return 1;
    }
    qxString pageMarker, nextMarker;
    for (int page = 0;; ++page) {
        // Ends a listing whose markers never run out. Pages 0 to 999 are fetched, and needing one
        // more makes the call fail, with the entries so far left in the table.
        if (page >= kMaxListPages) {
            qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "CallRdsApi: More than %d pages of log files",
                       kMaxListPages);
            return 0;
        }
        // Every page is signed anew, because its marker is part of the signed query. On the first
        // round pageMarker is empty and no marker is sent.
        if (!BuildRdsApiRequest(aws, action, nullptr, nullptr, 0, pageMarker.GetText(), filter, url)) return 0;
        if (!client.Request(url.GetText(), "GET", "")) {
            qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "CallRdsApi: HTTP error. Response: %s",
                       client.GetErrorText());
            return 0;
        }
        const int read = ReadRdsLogListAnswer(client.GetResponse(), *out, nextMarker);
        if (read == 0) return 0;
        // An error answer has already been logged by the reader. It ends the paging, and the call
        // still returns 1 with whatever was gathered before it.
        if (read == kXmlErrorResponse || nextMarker.GetLength() == 0) break;
        pageMarker.SetAs(nextMarker);
    }
    return 1;
}

int CallCloudwatchRdsApi(const AwsCredentials& aws, const char* metricName, int period, qxString& value,
                         qxString& sampleTime, qxString& message, qxString& unit) {
    // Value and unit stay empty unless a data point is read, and message is set on every way out:
    // "SUCCESS" or the reason for the failure.
    value.Clear();
    unit.Clear();
    message.Clear();
    qxString url, authorization, requestTime;
    if (!BuildRdsApiRequest(aws, url, authorization, requestTime, metricName, period, sampleTime)) {
        message.SetAs("BuildCloudwatchApiRequest: Could not frame request");
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "%s", message.GetText());
        return 0;
    }
    qxHttpClient client;
    qxString line;
    line.Sprintf("Authorization:%s", authorization.GetText());
    client.AddHeader(line.GetText());
    // The header must carry the exact time text that was signed; formatting the time again here
    // could differ by a second and break the signature. Both headers have to be added before the
    // request is sent.
    line.Sprintf("x-amz-date:%s", requestTime.GetText());
    client.AddHeader(line.GetText());
    if (!client.Request(url.GetText(), "GET", "")) {
        message.Sprintf("CallCloudwatchRdsApi: HTTP error. Response: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -2, nullptr, "%s", message.GetText());
        return 0;
    }
    return ReadCloudwatchAnswer(client.GetResponse(), value, unit, message);
}

// ------------------------------------------------------------------------------- file choice

int FilterRdsLogFilesByHour(const qxDictionary& files, const char* baseName, qxString& out, const char* start,
                            const char* end) {
    const char* base = baseName ? baseName : "";
    const size_t baseLen = strlen(base);
    // Only the exact lower-case word "all" switches the hour test off, and end is then not looked
    // at. Otherwise both limits are epoch seconds as text, and null counts as 0.
    const int all = start && strcmp(start, "all") == 0;
    int64_t startInstant = 0, endInstant = 0;
    int startHour = 0, endHour = 0;
    if (!all) {
        const int64_t s = start ? static_cast<int64_t>(strtoll(start, nullptr, 10)) : 0;
        const int64_t e = end ? static_cast<int64_t>(strtoll(end, nullptr, 10)) : 0;
        // Rotated files are dated by whole hours, so both limits are rounded down to match.
        // Without that, a start at 10:20 would miss the file stamped 10:00.
        startInstant = HourFloor(s);
        endInstant = HourFloor(e);
        startHour = UtcHour(s);
        endHour = UtcHour(e);
        if (startHour == endHour) startHour = (startHour + 1) % 24;
    }
    for (qxDictionaryIterator it(files); !it.IsEnd(); it.Next()) {
        const qxString* key = it.GetKey();
        const char* name = key ? key->GetText() : "";
        const char* suffix = SuffixAfterBase(name, base, baseLen);
        if (!suffix) continue;
        // The file without a suffix is the one still being written; it has no hour to compare and
        // is taken for every range.
        int chosen = all || strcasecmp(name, base) == 0;
        if (!chosen) {
            int64_t instant = 0;
            int hour = 0;
            const int kind = ReadRotationSuffix(suffix, instant, hour);
            // Both ends count: from 10:20 to 12:05 the files stamped 10, 11 and 12 o'clock of that
            // day are chosen.
            if (kind == 2)
                chosen = instant >= startInstant && instant <= endInstant;
            else if (kind == 1)
                chosen = endHour >= startHour ? (hour >= startHour && hour <= endHour)
                                              : (hour < endHour || hour >= startHour);
        }
        // Names are appended with a comma after each, the last included, and out is not cleared
        // first. The result suits the fileNames argument of CallRdsApi.
        if (chosen) out.Append(name).Append(",");
    }
    return 1;
}

int FindRdsLogFileForHour(const qxDictionary& files, const char* baseName, int hour, qxString& out, int64_t date) {
    const char* base = baseName ? baseName : "";
    const size_t baseLen = strlen(base);
    // Rounds down to midnight UTC, also for negative times. For 1700000000 the remainder is 80000
    // and the day starts at 1699920000; hour 5 then gives 1699938000 as the instant wanted.
    const int64_t dayStart = date - ((date % 86400) + 86400) % 86400;
    const int64_t wanted = dayStart + static_cast<int64_t>(hour) * 3600;
    for (qxDictionaryIterator it(files); !it.IsEnd(); it.Next()) {
        const qxString* key = it.GetKey();
        const char* name = key ? key->GetText() : "";
        const char* suffix = SuffixAfterBase(name, base, baseLen);
        // The current file is left out because it has no suffix that could name an hour.
        if (!suffix || strcasecmp(name, base) == 0) continue;
        int64_t instant = 0;
        int fileHour = -1;
        const int kind = ReadRotationSuffix(suffix, instant, fileHour);
        // A dated suffix must match both day and hour. A bare hour holds no date, so it matches on
        // the hour alone, whatever day was asked for.
        if ((kind == 2 && instant == wanted) || (kind == 1 && fileHour == hour)) {
            // The first match in the table's own order is taken. When nothing matches, out keeps
            // its old text, so callers must check the result.
            out.SetAs(name);
            return 1;
        }
    }
    return 0;
}
