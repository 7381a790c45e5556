// MariaDB cloud client: an access token from the identity service for the account's API key,
// server and host metrics from the observability service as Prometheus text, and logs listed
// there and downloaded as zip archives that are unpacked (minizip) into a private directory and
// read. Requests go over qxHttpClient (certificates verified).
//
// Endpoints: the INI keys "Sky_identity_url" and "Sky_api_url"; the unpacked size is capped by
// "Cloud_archive_max_bytes" and quota refusals are retried after "Cloud_quota_wait_ms"
// (docs/cloud.md). Nothing is shared between calls; any thread may call these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "src/qxstring.h"

class qxEvent;

// Access record of a MariaDB cloud server. The service spec is the server's data-source id,
// "<namespace>/<server name>": the server context of the log queries and the filter of
// GetSkyMetricValue. GenerateToken reads the API key and writes the access token. The key and
// the token are wiped when the record goes.
struct SkyCredentials {
    SkyCredentials();
    ~SkyCredentials();
    SkyCredentials(const SkyCredentials&) = delete;
    SkyCredentials& operator=(const SkyCredentials&) = delete;
    qxString serviceSpec;
    qxString apiKey;
    qxString accessToken;
};

// One metric line of the Prometheus text.
struct SkyMetricSample {
    qxString metric;
    qxString device;
    qxString nameSpace;  // label "namespace"
    qxString serverName;
    qxString serviceName;
    double value = 0;
    qxString timestamp;  // seconds: the first 10 digits of the line's time stamp
};

// The samples of one answer, owned by the list.
class SkyMetricSampleList {
public:
    SkyMetricSampleList() = default;
    ~SkyMetricSampleList();
    SkyMetricSampleList(const SkyMetricSampleList&) = delete;
    SkyMetricSampleList& operator=(const SkyMetricSampleList&) = delete;

    void Add(std::unique_ptr<SkyMetricSample> sample) { m_samples.push_back(std::move(sample)); }
    size_t Count() const { return m_samples.size(); }
    const SkyMetricSample& Get(size_t i) const { return *m_samples[i]; }
    void Clear() { m_samples.clear(); }

private:
    std::vector<std::unique_ptr<SkyMetricSample>> m_samples;
};

// POSTs to the identity service with "Authorization: Token <API key>". 1 with accessToken set; 0
// with error ("Authentication failure" when the answer holds no token).
int GenerateToken(SkyCredentials& credentials, qxString& error);
// The observability metrics: answer = the Prometheus text, samples appended to list. 1 when
// the answer was read, 0 on a failed request.
int GetSkyDetails(const char* token, qxString& answer, qxString& error, SkyMetricSampleList& list);
// Appends a sample per line "name{labels} value timestamp" (other lines are skipped). Label
// values lose their quotes; "device", "namespace", "server_name" and "service_name" are kept.
// 1, or 0 with error when the line pattern cannot be compiled.
int ParseSkyOSDetails(const qxString& answer, qxString& error, SkyMetricSampleList& list);
// Sum of the values of metricName over the samples of serviceSpec's namespace and server name
// (never "mariadb_server_cpu"): 1 with value "%f"; 0 with message "No data available".
int GetSkyMetricValue(const SkyMetricSampleList& list, const char* serviceSpec, const char* metricName,
                      qxString& value, qxString& message);
// The newest logs of the given type for the server context between start and end (epoch
// seconds or a time text; start "all": the last day), their texts appended to content in the
// answer's order. A refusal for the quota ("Insufficient") is sent again after the
// "Cloud_quota_wait_ms" wait, at most 5 times; the wait ends at once (result 0) when stop is
// set. 1 or 0.
int QuerySkyLogs(const char* token, const char* serverContext, const char* logType, const char* start,
                 const char* end, qxString& content, qxEvent* stop = nullptr);
// POSTs the logs query to url and downloads every listed log (GetFileContent). 1 when the list
// was read, whatever single downloads gave (each failure is logged); 0 with error.
int CallSkyLogAPI(const char* serverContext, const char* token, const char* url, const char* body,
                  qxString& content, qxString& error);
// Downloads the log's zip archive, unpacks it into a new private directory and appends the log
// "<context with / as _>_<logName>" as bytes to content. Archive, log and directory are removed
// on every path. 1 or 0.
int GetFileContent(const char* serverContext, const char* token, qxString& content, qxString& error,
                   const char* logId, const char* logName);
// Unpacks the archive into targetDir (ending in "/"): entries with "..", a leading "/" or
// "\", a backslash or a drive letter are refused, files are created new (never through an
// existing name or link) with mode 0600, and the unpacked total is capped by
// "Cloud_archive_max_bytes". 0, or -1 on any failure (logged).
int ExtractArchive(const char* zipPath, const char* targetDir);
