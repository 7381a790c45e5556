// ErrorLogCloudClient: the clock, the default factory (the providers' real clients) and the
// reader of Google Cloud Logging pages.
#include "collect/errorlogcloud.h"

#include <ctime>
#include <sstream>

#include <json/json.h>

#include "collect/cloudlogclient.h"
#include "collect/errorlogcollector.h"

// Supplies wall-clock seconds as the default clock, hands out the real clients' factory, and turns
// one page of Cloud Logging JSON into joined log text plus the timestamp of the last entry that
// carries one.
int64_t ErrorLogCloudClient::Now() { return static_cast<int64_t>(time(nullptr)); }

ErrorLogCloudClientFactory DefaultErrorLogCloudClientFactory() { return CloudLogClientFactory(); }

int ErrorLogCollector::ParseGcsLogEntries(const char* json, std::string& text, std::string& lastTimestamp,
                                          qxString& error) {
    text.clear();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    std::istringstream in(json ? json : "");
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        error.SetAs(errors.c_str());
        return 0;
    }
    // A page without entries is a success with empty text; only unparsable JSON returns 0.
    if (!root.isObject() || !root.isMember("entries") || !root["entries"].isArray()) return 1;
    for (const Json::Value& entry : root["entries"]) {
        if (!entry.isObject()) continue;
        const Json::Value& payload = entry["textPayload"];
        if (payload.isString()) {
            if (!text.empty()) text += "\n";
            text += payload.asString();
        }
        const Json::Value& stamp = entry["timestamp"];
        // Entries without a text payload still move the timestamp; lastTimestamp stays as passed
        // in when none has one.
        if (stamp.isString()) lastTimestamp = stamp.asString();
    }
    return 1;
}
