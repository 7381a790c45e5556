// ErrorLogCloudClient: what the cloud error-log readers ask of the providers' log interfaces
// (Amazon RDS log files, Google Cloud Logging entries, the MariaDB cloud log service). Each reader
// thread owns one client, made by the factory the collector is given; the real clients plug in
// behind it, tests give scripted fakes.
//
// Every call may take long (network); a client tests the stop check given to it and gives up
// (failing the call) once it returns true.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "src/qxstring.h"

class qxDictionary;
struct AwsCredentials;

class ErrorLogCloudClient {
public:
    // RDS log actions and the "error" name filter of the list action.
    enum { kRdsList = 1, kRdsDownload = 2, kRdsFilterError = 3 };

    virtual ~ErrorLogCloudClient() = default;

    // The reader's stop test (set before the first call).
    void SetStopCheck(std::function<bool()> stopped) { m_stopped = std::move(stopped); }
    bool IsStopped() const { return m_stopped && m_stopped(); }

    // Seconds since 1970, UTC.
    virtual int64_t Now();

    // --- Amazon RDS and Aurora ---
    // List (action 1, filter 3): out gets log-file name -> size (decimal text). Download
    // (action 2): for each of the comma-separated fileNames, from the marker at the same place
    // of the comma-separated markers ("hour:position" or "0"): out gets name -> text and
    // "marker_<name>" -> the marker of the next portion. out holds qxString values. 1 when
    // every request was answered.
    virtual int CallRdsApi(const AwsCredentials& aws, int action, qxDictionary* out, const qxString* fileNames,
                           const qxString* markers, int lineCount, int filter) = 0;
    // The listed rotated file of baseName for the UTC date of date (Unix seconds) and hour.
    // 1 with out set, else 0.
    virtual int FindRdsLogFileForHour(const qxDictionary& files, const char* baseName, int hour, qxString& out,
                                      int64_t date) = 0;

    // --- Google Cloud SQL ---
    // Reads the service-account key (JSON text) and keeps it for the next calls. 0 with error.
    virtual int GcsParseServiceAccount(const char* keyFileContent, qxString& error) = 0;
    // An access token for the kept account. 0 with error.
    virtual int GcsGetAccessToken(qxString& token, qxString& error) = 0;
    // One page of the instance's error-log entries between start and end (RFC 3339 texts):
    // page gets the answer's JSON text; pageToken is the page to ask for (empty: the first)
    // and becomes the next one (empty after the last). 0 with error.
    virtual int GcsListErrorLogEntries(const qxString& token, const char* instanceName, const char* start,
                                       const char* end, qxString& pageToken, qxString& page, qxString& error) = 0;

    // --- MariaDB cloud ---
    // A bearer token for the data source and API key. 0 with error.
    virtual int SkyGenerateToken(const char* dataSourceId, const char* apiKey, qxString& token, qxString& error) = 0;
    // The "error-log" lines of the data source between start and end (RFC 3339 texts); an
    // empty text means nothing was found. 0 with error.
    virtual int SkyQueryErrorLogs(const qxString& token, const char* dataSourceId, const char* start,
                                  const char* end, qxString& logText, qxString& error) = 0;

private:
    std::function<bool()> m_stopped;
};

using ErrorLogCloudClientFactory = std::function<std::unique_ptr<ErrorLogCloudClient>()>;

// The factory of the process's real clients (CloudLogClient, collect/cloudlogclient.h).
ErrorLogCloudClientFactory DefaultErrorLogCloudClientFactory();
