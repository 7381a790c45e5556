// Google Cloud client: Cloud SQL servers read through Cloud Monitoring (metric descriptors and
// time series) and Cloud Logging (log entries), with an OAuth access token that a service
// account's key obtains: a JSON Web Token signed RS256 by the account's RSA key is exchanged at
// the token endpoint (grant type jwt-bearer). Requests go over qxHttpClient (certificates
// verified); answers with an error status are read all the same for Google's error message.
//
// Endpoints: the INI keys "Gcp_token_url", "Gcp_monitoring_url" and "Gcp_logging_url"
// (docs/cloud.md). A key file whose "token_uri" is not the configured token endpoint is
// refused before any request. Access tokens are kept per service account until five minutes
// before they expire; everything else is per call, so any thread may call these functions.
#pragma once

#include <cstdint>

#include "src/qxstring.h"

class qxEvent;

// The eight texts of a service account's access record; ParseGCSServiceAccount fills entries
// 0, 2, 3, 5, 6 and 7, entries 1 and 4 belong to the caller.
enum {
    kGcsProjectId = 0,
    kGcsInstanceName = 1,  // the Cloud SQL instance ("gcs_instance_name"), set by the caller
    kGcsSubject = 2,      // client_email, the token's "sub"
    kGcsIssuer = 3,       // client_email, the token's "iss"
    kGcsPrivateKey = 5,   // PEM
    kGcsAuthUri = 6,      // kept, not used
    kGcsTokenUri = 7,     // the token endpoint, also the token's "aud"
    kCloudApiRequestSize = 8
};

struct CloudApiRequest {
    CloudApiRequest();
    ~CloudApiRequest();
    CloudApiRequest(const CloudApiRequest&) = delete;
    CloudApiRequest& operator=(const CloudApiRequest&) = delete;
    qxString entry[kCloudApiRequestSize];
};

// One monitored metric: name, metric type (in), kind, value type and unit (from its
// descriptor).
struct CloudMetricInfo {
    qxString name;
    qxString metricType;
    qxString metricKind;
    qxString valueType;
    qxString unit;
};

// The OAuth scope asked for and the Cloud SQL service name inside log names.
extern const char kGcpScope[];
extern const char kGcpCloudSqlService[];
extern const char kGcpJwtGrantType[];

// Fills the record from a key file's JSON text. 1, or 0 with error "Invalid JSON Format" or
// "'<member>' not found " (project_id, client_email, auth_uri, token_uri, private_key: the first
// missing one).
int ParseGCSServiceAccount(const char* keyJson, CloudApiRequest& request, qxString& error);

// The access token of the account: from the cache, or a signed token request to the
// configured endpoint. 1 when no request was needed or the token request was answered (token
// may then be empty: the answer held none, error says why); 0 with error when the key cannot
// sign, its token_uri is not the configured endpoint or the request failed.
int GenerateGCSAccessToken(CloudApiRequest& request, qxString& token, qxString& error);
// POSTs the assertion to the token address. 1 when answered: token = its "access_token" (left
// as it was when absent), expiresIn (when given) = its "expires_in" or 0. 0 when the request
// failed (logged).
int GenerateAutoToken(const char* tokenUrl, const char* assertion, qxString& token, qxString& error,
                      int64_t* expiresIn = nullptr);
// Forgets every cached access token.
void ClearGCSTokenCache();

// out = the signed assertion "header.claims.signature" (three base64url parts without
// padding) for the record at the given time. 1, or 0 with error.
int MakeGCSAssertion(const CloudApiRequest& request, int64_t now, qxString& out, qxString& error);
// Appends base64url without padding (RFC 7515).
void AppendBase64Url(const void* bytes, size_t count, qxString& out);

// Reads the metric's descriptor (kind, value type, unit) with the key file's account. 1 or 0.
int FetchMetricDetails(const char* keyJson, CloudMetricInfo& info);
// The newest aligned value of the metric over the last period seconds, with the caller's
// filter (sent percent-encoded). 1 with value "%f" and message "SUCCESS"; 1 with only a message
// (Google's error message, "No data available") or with nothing (no series or point); 0 with
// the message on failure. sampleTime = "%ld" of the call.
int GetOSDetails(const char* token, const char* projectId, const CloudMetricInfo& info, const char* filter,
                 int period, qxString& value, qxString& sampleTime, qxString& message);
// One page of the instance's log entries (kind 2 general, 3 error, else slow) between start and
// end (epoch seconds or a time text; start "all": the last ten days). answer = the JSON text
// ("entries", "nextPageToken"). An answer refused for the quota is sent again after the
// "Cloud_quota_wait_ms" wait, at most 5 times; the wait ends at once (result 0) when stop is
// set. 1 or 0.
int ListGCSLogEntries(const char* token, const char* projectId, const char* instanceId, int kind, const char* start,
                      const char* end, const char* pageToken, qxString& answer, qxEvent* stop = nullptr);
// POSTs the JSON body to the logging address. 1 with the answer text; 0 with error (Google's
// message, or why the answer could not be read).
int ReadGCSLogFile(const char* token, const char* url, const char* body, qxString& answer, qxString& error);
