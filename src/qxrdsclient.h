// Amazon RDS and CloudWatch client: the log files of an RDS or Aurora instance through the RDS
// query actions DescribeDBLogFiles and DownloadDBLogFilePortion (presigned GET requests), and
// its operating-system figures through CloudWatch GetMetricStatistics (header-signed GET), all
// signed with AWS Signature Version 4 and sent over qxHttpClient (certificates verified).
// Answers are XML read with tinyxml2; an answer with an error status is read all the same, so
// the provider's own error texts reach the log.
//
// Endpoints: the INI keys "Aws_rds_host" and "Aws_monitoring_host" (docs/cloud.md), the region
// put in for "%s". The functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/qxdictionary.h"
#include "src/qxstring.h"

namespace tinyxml2 {
class XMLDocument;
}

// The access record of an RDS or Aurora instance: its identifier, region, access key id and
// secret access key (a server's settings 86 to 89).
struct AwsCredentials {
    qxString aws_dbidentifier;
    qxString aws_region;
    qxString aws_access_key;
    qxString aws_secret_key;
};

// CallRdsApi actions and list filters.
enum { kRdsListLogFiles = 1, kRdsDownloadLogFile = 2 };
enum { kRdsFilterNone = 0, kRdsFilterSlowQuery = 1, kRdsFilterGeneral = 2, kRdsFilterError = 3, kRdsFilterAudit = 4 };

// Results of ValidateXml.
enum { kXmlValid = 1, kXmlNoRoot = 2, kXmlErrorResponse = 3, kXmlMalformed = 4 };

// Lists the instance's log files (action 1, with the filter: files whose name holds
// "slowquery", "general", "error" or "audit"; 0 for all) or downloads one portion of each file
// named in fileNames (action 2; comma-separated, each with the marker at the same place of the
// comma-separated markers: "hour:offset", sent only when the offset is above 0; lineCount 1 asks
// for the last 2000 lines instead). out must be made with qxDictionary::DeleteEntry; its values
// are qxString texts: list: name -> size; download: name -> text and "marker_<name>" -> the
// marker of the next portion. A list answer with a Marker brings the next page. A file answered
// with an ErrorResponse is skipped (logged) and the call goes on. 1 when every request was
// answered, else 0 (entries added before the failure stay).
int CallRdsApi(const AwsCredentials& aws, int action, qxDictionary* out, const qxString* fileNames,
               const qxString* markers, int lineCount, int filter);

// CloudWatch statistic "Average" of metricName (namespace AWS/RDS, dimension
// DBInstanceIdentifier) over the last period seconds (below 120: 60 s over a 300 s window,
// else whole minutes). 1 with value and unit (texts as the provider wrote them, of the newest
// data point) and message "SUCCESS"; 0 with the message. sampleTime = "%ld" of the call.
int CallCloudwatchRdsApi(const AwsCredentials& aws, const char* metricName, int period, qxString& value,
                         qxString& sampleTime, qxString& message, qxString& unit);

// Chooses among the listed names (files from the list action) those beginning with baseName
// (any case): the base itself and the rotated files "<base>.YYYY-MM-DD.HH" whose hour lies
// within [start, end] cut to whole UTC hours, or "<base>.HH" whose hour lies between the UTC
// hours of start and end (across midnight when end's hour is the smaller; when both fall in
// one hour the start hour counts as the next one). start and end are epoch seconds as text;
// start "all" keeps every name of the base. out gets each name followed by ",", in
// dictionary order. Returns 1.
int FilterRdsLogFilesByHour(const qxDictionary& files, const char* baseName, qxString& out, const char* start,
                            const char* end);
// The first listed rotated file of baseName (not the base itself) for the UTC date of date
// (epoch seconds) and hour: "<base>.YYYY-MM-DD.HH", or "<base>.HH". 1 with out set, else 0.
int FindRdsLogFileForHour(const qxDictionary& files, const char* baseName, int hour, qxString& out, int64_t date);

// Presigned URL of a log action (valid 1500 s). Download needs fileName and marker (a missing
// one fails); the list sends pageMarker when not empty and the filter. 1 with url, else 0.
int BuildRdsApiRequest(const AwsCredentials& aws, int action, const char* fileName, const char* marker,
                       int lineCount, const char* pageMarker, int filter, qxString& url);
// Header-signed CloudWatch request: url, the Authorization value and the x-amz-date value.
int BuildRdsApiRequest(const AwsCredentials& aws, qxString& url, qxString& authorization, qxString& requestTime,
                       const char* metricName, int period, qxString& sampleTime);

// signature = lower-case hex HMAC-SHA256 of stringToSign under the key derived from key
// ("AWS4" + secret), date stamp, region and service. 1, or 0 with signature emptied.
int GetRdsSignatureKey(const char* key, const char* dateStamp, const char* region, const char* stringToSign,
                       qxString& signature, const char* service);
// The derived signing key of Signature Version 4 (32 bytes) for the secret itself.
int GetAwsSigningKey(const char* secret, const char* dateStamp, const char* region, const char* service,
                     unsigned char key[32]);

// One query parameter, name and value as plain text.
using AwsParam = std::pair<std::string, std::string>;
// out = the canonical query: names and values percent-encoded (RFC 3986), pairs ordered by
// encoded name, then encoded value, in byte order, joined by "&".
void BuildAwsCanonicalQuery(const std::vector<AwsParam>& params, qxString& out);
// out = method, path, query, header block (lines "name:value\n"), signed header names and
// payload hash, one per line.
void BuildAwsCanonicalRequest(const char* method, const char* path, const char* query, const char* headerBlock,
                              const char* signedHeaders, const char* payloadHash, qxString& out);
// out = "AWS4-HMAC-SHA256", the request time, the scope and the SHA-256 hex of the canonical
// request, one per line.
void BuildAwsStringToSign(const char* requestTime, const char* scope, const char* canonicalRequest, qxString& out);

// 1 well-formed with a root element, 2 no root, 3 root "ErrorResponse", 4 not well-formed
// (logged). The parsed answer is left in doc.
int ValidateXml(const char* text, tinyxml2::XMLDocument& doc);
int ValidateXml(const char* text);

// Answer readers (the network parts above use them; tests and tools call them directly).
// List: entries added to out, nextMarker = the next page's marker ("" on the last page).
// Download: "marker_<file>" and <file> added when the answer carries a marker.
// Both: 1 read, 3 an ErrorResponse (code and message logged, nothing added), 0 failure
// (logged).
int ReadRdsLogListAnswer(const char* xml, qxDictionary& out, qxString& nextMarker);
int ReadRdsLogPortionAnswer(const char* xml, const char* fileName, qxDictionary& out);
// CloudWatch: 1 with value and unit of the newest data point and message "SUCCESS"; 0 with
// the message of the error answer ("Code: %s, Error: %s \n" lines), of an unreadable answer or
// of one without data points.
int ReadCloudwatchAnswer(const char* xml, qxString& value, qxString& unit, qxString& message);
