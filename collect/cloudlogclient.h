// CloudLogClient: the error-log readers' client of the providers' real log interfaces, over the
// base library's cloud clients: Amazon RDS and Aurora log files (qxrdsclient), Google Cloud
// Logging entries of a Cloud SQL instance (qxgcsclient) and the MariaDB cloud log service
// (qxskyclient). It is what DefaultErrorLogCloudClientFactory makes.
//
// Stop: every call runs with the reader's stop check installed for its HTTP requests (a request
// in flight is cut within about a second), and the quota waits of the Google and MariaDB cloud
// calls wait on an event that a watcher sets as soon as the stop check turns true.
//
// One object belongs to one reader thread.
#pragma once

#include <cstdint>
#include <memory>

#include "collect/errorlogcloud.h"

struct CloudApiRequest;
class qxEvent;

class CloudLogClient : public ErrorLogCloudClient {
public:
    // The log type the MariaDB cloud service gives error logs.
    static const char kSkyErrorLogType[];  // "error-log"
    // How often the watcher of a call asks the stop check.
    static constexpr uint32_t kStopPollMs = 50;

    CloudLogClient();
    ~CloudLogClient() override;
    CloudLogClient(const CloudLogClient&) = delete;
    CloudLogClient& operator=(const CloudLogClient&) = delete;

    // The clock of the cloud clients (their test clock while one is set).
    int64_t Now() override;

    int CallRdsApi(const AwsCredentials& aws, int action, qxDictionary* out, const qxString* fileNames,
                   const qxString* markers, int lineCount, int filter) override;
    int FindRdsLogFileForHour(const qxDictionary& files, const char* baseName, int hour, qxString& out,
                              int64_t date) override;

    int GcsParseServiceAccount(const char* keyFileContent, qxString& error) override;
    int GcsGetAccessToken(qxString& token, qxString& error) override;
    int GcsListErrorLogEntries(const qxString& token, const char* instanceName, const char* start, const char* end,
                               qxString& pageToken, qxString& page, qxString& error) override;

    int SkyGenerateToken(const char* dataSourceId, const char* apiKey, qxString& token, qxString& error) override;
    int SkyQueryErrorLogs(const qxString& token, const char* dataSourceId, const char* start, const char* end,
                          qxString& logText, qxString& error) override;

    // The "nextPageToken" of a Cloud Logging answer ("" when it has none or is not JSON).
    static void ReadNextPageToken(const char* answer, qxString& out);

    class CallScope;

private:
    std::unique_ptr<CloudApiRequest> m_account;
    int m_accountParsed = 0;
    std::unique_ptr<qxEvent> m_stopEvent;
};

// Makes CloudLogClient objects.
ErrorLogCloudClientFactory CloudLogClientFactory();
