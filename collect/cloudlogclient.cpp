// CloudLogClient: the cloud error-log readers' calls mapped onto the RDS, Google and MariaDB
// cloud clients, with the reader's stop reaching their requests and quota waits.
#include "collect/cloudlogclient.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "src/qxcloudcommon.h"
#include "src/qxgcsclient.h"
#include "src/qxhttpclient.h"
#include "src/qxrdsclient.h"
#include "src/qxskyclient.h"
#include "src/qxthread.h"

// Adapts the error-log reader's calls to the free functions of the cloud clients and turns their
// outcomes into 1 or 0 with an error text. Requests run inside a CallScope, which carries the
// reader's stop into the HTTP layer and, for the log queries, into the event their quota waits end
// on. The Google calls depend on state: GcsParseServiceAccount must have succeeded before a token
// or a page of entries can be fetched. Paging works through the page token, which the caller hands
// in and gets back advanced.
const char CloudLogClient::kSkyErrorLogType[] = "error-log";

namespace {

const char kStopped[] = "Stopped";

bool StopCheck(void* context) { return static_cast<CloudLogClient*>(context)->IsStopped(); }

}  // namespace

// For the length of one call: the stop check is installed for the thread's HTTP requests, and,
// for calls that may wait for a quota, a watcher sets the client's stop event once the check
// turns true (the waits of the base clients end on an event, not on a test).
class CloudLogClient::CallScope {
public:
    CallScope(CloudLogClient& client, bool watch) : m_client(client), m_http(&StopCheck, &client) {
        if (!watch) return;
        // The event belongs to the client and is reused, so a signal left by an earlier stopped
        // call must be cleared or it would end this call's waits at once.
        m_client.m_stopEvent->Reset();
        // Already stopped: the event is set directly and no thread is needed.
        if (m_client.IsStopped()) {
            m_client.m_stopEvent->Signal();
            return;
        }
        // Started in the body, not in the initializer list, because the lock, the condition
        // variable and m_done are declared after m_watcher and must exist before the thread uses
        // them.
        m_watcher = std::thread([this] { Watch(); });
    }
    ~CallScope() {
        if (!m_watcher.joinable()) return;
        {
            // m_done changes under the lock the watcher holds while testing it, so the wake-up
            // cannot fall between its test and its wait. The join then keeps the members alive
            // until the thread has ended.
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        m_watcher.join();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    void Watch() {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_done) {
            if (m_client.IsStopped()) {
                m_client.m_stopEvent->Signal();
                return;
            }
            // The wait releases the lock, which lets the destructor in. A stop is noticed after
            // about kStopPollMs at the latest, and an early wake-up merely repeats the tests.
            m_wake.wait_for(guard, std::chrono::milliseconds(kStopPollMs));
        }
    }

    CloudLogClient& m_client;
    qxHttpClient::StopScope m_http;
    std::thread m_watcher;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
};

CloudLogClient::CloudLogClient() : m_account(new CloudApiRequest), m_stopEvent(new qxEvent) {}

CloudLogClient::~CloudLogClient() = default;

int64_t CloudLogClient::Now() { return CloudNow(); }

// --- Amazon RDS and Aurora ---

int CloudLogClient::CallRdsApi(const AwsCredentials& aws, int action, qxDictionary* out, const qxString* fileNames,
                               const qxString* markers, int lineCount, int filter) {
    // When stopped, out is left as the caller passed it.
    if (IsStopped()) return 0;
    CallScope scope(*this, false);
    // The reader's action and filter numbers are the client's own.
    return ::CallRdsApi(aws, action, out, fileNames, markers, lineCount, filter);
}

int CloudLogClient::FindRdsLogFileForHour(const qxDictionary& files, const char* baseName, int hour, qxString& out,
                                          int64_t date) {
    return ::FindRdsLogFileForHour(files, baseName, hour, out, date);
}

// --- Google Cloud SQL ---

int CloudLogClient::GcsParseServiceAccount(const char* keyFileContent, qxString& error) {
    // A fresh request object keeps fields of a previously parsed account from mixing with the new
    // one; after a failed parse the other Google calls refuse to run.
    m_account.reset(new CloudApiRequest);
    m_accountParsed = ParseGCSServiceAccount(keyFileContent ? keyFileContent : "", *m_account, error) ? 1 : 0;
    return m_accountParsed;
}

int CloudLogClient::GcsGetAccessToken(qxString& token, qxString& error) {
    token.Clear();
    // Cleared first, so that an empty error after the call means the client gave no reason and a
    // general one is filled in.
    error.Clear();
    if (!m_accountParsed) {
        error.SetAs("No service account");
        return 0;
    }
    if (IsStopped()) {
        error.SetAs(kStopped);
        return 0;
    }
    CallScope scope(*this, false);
    if (!GenerateGCSAccessToken(*m_account, token, error)) {
        if (!error.GetLength()) error.SetAs(IsStopped() ? kStopped : "Unable to get an access token");
        return 0;
    }
    if (!token.GetLength()) {
        // The token request was answered without a token.
        if (!error.GetLength()) error.SetAs("The token answer holds no access token");
        return 0;
    }
    return 1;
}

int CloudLogClient::GcsListErrorLogEntries(const qxString& token, const char* instanceName, const char* start,
                                           const char* end, qxString& pageToken, qxString& page, qxString& error) {
    page.Clear();
    if (!m_accountParsed) {
        error.SetAs("No service account");
        return 0;
    }
    int result;
    {
        // The inner block ends the scope, and with it the watcher thread, before the result is
        // judged.
        CallScope scope(*this, true);
        result = ListGCSLogEntries(token.GetText(), m_account->entry[kGcsProjectId].GetText(), instanceName, 3, start,
                                   end, pageToken.GetText(), page, m_stopEvent.get());
    }
    if (!result) {
        // Google's own message is already in the log.
        if (IsStopped())
            error.SetAs(kStopped);
        else
            error.Sprintf("Unable to read the Cloud Logging entries of %s", instanceName ? instanceName : "");
        page.Clear();
        return 0;
    }
    // Replaced on success alone: after a failure pageToken still names the same page, so the
    // caller can ask for it again.
    ReadNextPageToken(page.GetText(), pageToken);
    return 1;
}

// Anything that is not a JSON object with a text token gives an empty out, the same as a last
// page. For example {"nextPageToken":"abc"} gives abc, while {"entries":[]} gives an empty text.
void CloudLogClient::ReadNextPageToken(const char* answer, qxString& out) {
    out.Clear();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    std::istringstream in(answer ? answer : "");
    // The object test must come before the lookup, since jsoncpp does not accept a key lookup on
    // an array or a plain value.
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return;
    const Json::Value& next = root["nextPageToken"];
    if (next.isString()) out.SetAs(next.asCString());
}

// --- MariaDB cloud ---

int CloudLogClient::SkyGenerateToken(const char* dataSourceId, const char* apiKey, qxString& token, qxString& error) {
    token.Clear();
    error.Clear();
    if (IsStopped()) {
        error.SetAs(kStopped);
        return 0;
    }
    SkyCredentials credentials;
    credentials.serviceSpec.SetAs(dataSourceId ? dataSourceId : "");
    credentials.apiKey.SetAs(apiKey ? apiKey : "");
    CallScope scope(*this, false);
    // The token comes back inside credentials, which live for this call alone; the caller keeps
    // just the copied text.
    if (!GenerateToken(credentials, error)) {
        if (!error.GetLength()) error.SetAs(IsStopped() ? kStopped : "Unable to get an access token");
        return 0;
    }
    token.SetAs(credentials.accessToken);
    return 1;
}

int CloudLogClient::SkyQueryErrorLogs(const qxString& token, const char* dataSourceId, const char* start,
                                      const char* end, qxString& logText, qxString& error) {
    logText.Clear();
    int result;
    {
        // There is no stop test before this call; a stop already set makes the scope signal the
        // event before the query starts.
        CallScope scope(*this, true);
        result = QuerySkyLogs(token.GetText(), dataSourceId, kSkyErrorLogType, start, end, logText, m_stopEvent.get());
    }
    if (!result) {
        if (IsStopped())
            error.SetAs(kStopped);
        else
            error.Sprintf("Unable to read the error logs of %s", dataSourceId ? dataSourceId : "");
        // Drops whatever part of the log arrived before the failure, so a caller never sees a
        // partial text.
        logText.Clear();
        return 0;
    }
    return 1;
}

ErrorLogCloudClientFactory CloudLogClientFactory() {
    // Every call of the returned factory makes a separate client, owned by the caller, with its
    // own account and stop event.
    return [] { return std::unique_ptr<ErrorLogCloudClient>(new CloudLogClient); };
}
