// UdoMgr lookups: which cloud metrics the system collector of a cloud-hosted server fetches,
// whether a metric is switched on for a server, and a metric's descriptor, all over the enabled
// objects of the kind's map that apply to the server.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <json/json.h>

#include "collect/udomgr.h"
#include "service/testhooks.h"
#include "src/qxcloudcommon.h"
#include "src/qxdictionary.h"
#include "src/qxgcsclient.h"
#include "src/qxlockguard.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"

namespace {

// Answers cloud metric questions from the in-memory object maps: GetUdos gathers the objects of a
// kind, FindUdo fetches one by name. The name list, the descriptor dictionaries and the per-metric
// switches share one test, that the object is enabled and applies to the server, while the lookup
// of a descriptor by id skips it. AWS results are a comma-joined text; GCS and Sky results go
// through one common helper. The rest fills the three cloud maps from JSON in a test process,
// swapping their contents under the manager's write lock.
const char kSource[] = "udomgr";
const int kTestIdBase = 900;

bool Qualifies(const Udo& object, const qxString& server) {
    return object.IsEnabled() && object.AppliesToServer(server);
}

// The object name a metric name asks for: cut at the first "_status", then (AWS) "_unit".
std::string MetricObjectName(const char* metric, bool aws) {
    // With AWS, "Latency_unit" becomes "Latency" and "Requests_status_unit" becomes "Requests",
    // because the first cut already drops everything after it. For the other kinds "Latency_unit"
    // stays whole. A null metric gives an empty name.
    std::string name = metric ? metric : "";
    size_t cut = name.find("_status");
    if (cut != std::string::npos) name.resize(cut);
    if (aws) {
        cut = name.find("_unit");
        if (cut != std::string::npos) name.resize(cut);
    }
    return name;
}

// A missing member, a null, an array and an object all come back as "", so a caller cannot tell
// them apart. Numbers and booleans are turned into text, which lets test JSON write a value with
// or without quotes.
std::string Text(const Json::Value& object, const char* member) {
    const Json::Value* v = CloudJsonMember(object, member);
    if (!v || v->isNull()) return "";
    if (v->isString() || v->isNumeric() || v->isBool()) return v->asString();
    return "";
}

// An object that says nothing about "enabled" counts as enabled. Strings go through atoi, so "2"
// gives "1" while "true" gives "0"; the JSON boolean true gives "1". An array or object gives "0".
const char* EnabledText(const Json::Value& object) {
    const Json::Value* v = CloudJsonMember(object, "enabled");
    if (!v || v->isNull()) return "1";
    if (v->isString()) return atoi(v->asCString()) ? "1" : "0";
    if (v->isBool()) return v->asBool() ? "1" : "0";
    return v->isNumeric() && v->asDouble() != 0 ? "1" : "0";
}

}  // namespace

int UdoMgr::GetAwsUdoNamesForServer(const char* serverName, qxString& names) {
    // Cleared first, so that a server without matching objects leaves an empty text; the return
    // value is 1 in that case too.
    names.Clear();
    const qxString server(serverName ? serverName : "");
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoAws, objects);
    qxString name;
    for (const auto& object : objects) {
        if (!Qualifies(*object, server)) continue;
        object->GetName(name);
        // The comma depends on the text gathered so far and not on the loop position, since
        // skipped objects must not leave an empty entry.
        if (names.GetLength()) names.Add(",");
        names.Add(name);
    }
    return 1;
}

namespace {

// Adds to out without clearing it, so entries the caller already has stay in the dictionary.
void CollectMetrics(const std::vector<std::shared_ptr<Udo>>& objects, const char* serverName, qxDictionary& out) {
    const qxString server(serverName ? serverName : "");
    for (const auto& object : objects) {
        if (!Qualifies(*object, server)) continue;
        // Each qualifying object gets its own heap record, and out receives the raw pointer under
        // the metric's name. The record holds values read from the object, so its reader needs no
        // access to the object itself.
        auto* info = new CloudMetricInfo;
        object->GetName(info->name);
        object->GetProperty("metricType", info->metricType);
        object->GetProperty("metricKind", info->metricKind);
        object->GetProperty("metricValueType", info->valueType);
        object->GetProperty("metricUnit", info->unit);
        out.Insert(info->name.GetText(), info);
    }
}

}  // namespace

int UdoMgr::GetGcsUdoMetricsForServer(const char* serverName, qxDictionary& out) {
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoGcs, objects);
    CollectMetrics(objects, serverName, out);
    return 1;
}

int UdoMgr::GetSkyUdoMetricsForServer(const char* serverName, qxDictionary& out) {
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoSky, objects);
    CollectMetrics(objects, serverName, out);
    return 1;
}

int UdoMgr::IsAwsMetricEnabled(const char* metric, const char* serverName) {
    // The suffixes must be cut before the search, because the map knows the object's plain name.
    // An unknown object, a disabled one and one that does not apply to the server all give 0.
    std::shared_ptr<Udo> object = FindUdo(kUdoAws, MetricObjectName(metric, true).c_str());
    return object && Qualifies(*object, qxString(serverName ? serverName : "")) ? 1 : 0;
}

int UdoMgr::IsGcsMetricEnabled(const char* metric, const char* serverName) {
    // Passing false keeps a "_unit" ending as part of the name, which matters for a GCS object
    // whose own name contains it.
    std::shared_ptr<Udo> object = FindUdo(kUdoGcs, MetricObjectName(metric, false).c_str());
    return object && Qualifies(*object, qxString(serverName ? serverName : "")) ? 1 : 0;
}

int UdoMgr::IsSkyMetricEnabled(const char* metric, const char* serverName) {
    std::shared_ptr<Udo> object = FindUdo(kUdoSky, MetricObjectName(metric, false).c_str());
    return object && Qualifies(*object, qxString(serverName ? serverName : "")) ? 1 : 0;
}

namespace {

// Searches by id from front to back and stops at the first match. It fills kind, value type and
// unit but leaves the name and metricType of out alone; without a match out is not touched at all
// and the result is 0.
int MetricDetails(const std::vector<std::shared_ptr<Udo>>& objects, int id, CloudMetricInfo& out) {
    for (const auto& object : objects) {
        if (object->GetId() != id) continue;
        object->GetProperty("metricKind", out.metricKind);
        object->GetProperty("metricValueType", out.valueType);
        object->GetProperty("metricUnit", out.unit);
        return 1;
    }
    return 0;
}

}  // namespace

int UdoMgr::GetGcsMetricDetails(int id, CloudMetricInfo& out) {
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoGcs, objects);
    return MetricDetails(objects, id, out);
}

int UdoMgr::GetSkyMetricDetails(int id, CloudMetricInfo& out) {
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoSky, objects);
    return MetricDetails(objects, id, out);
}

int UdoMgr::SetCloudObjectsForTest(const char* json) {
    // Works on an instance that already exists; when PeekInstance has none to offer, nothing is
    // loaded and the result is 0.
    UdoMgr* instance = PeekInstance();
    return instance ? instance->ReplaceCloudObjectsForTest(json) : 0;
}

int UdoMgr::ReplaceCloudObjectsForTest(const char* json) {
    Json::Value root;
    std::string error;
    // Parsing comes before the lock is taken, so the maps are locked just for the exchange of
    // their contents. A root that is not a JSON object counts as not parsed.
    const bool parsed = json && *json && ParseCloudJson(json, strlen(json), root, error) && root.isObject();
    qxWriteGuard guard(m_lock);
    m_awsUdos.Clear();
    m_gcsUdos.Clear();
    m_skyUdos.Clear();
    // The maps are empty by now whatever the text was. Null or empty text is the way to ask for
    // that and returns 1; malformed text returns 0.
    if (!parsed) return !json || !*json ? 1 : 0;
    // One counter runs through all three kinds, so ids differ across the maps: two AWS objects and
    // one GCS object get 900, 901 and 902.
    int id = kTestIdBase;
    const struct {
        const char* member;
        qxDictionary* map;
    } kinds[] = {{"aws", &m_awsUdos}, {"gcs", &m_gcsUdos}, {"sky", &m_skyUdos}};
    for (const auto& kind : kinds) {
        const Json::Value* list = CloudJsonMember(root, kind.member);
        if (!list || !list->isArray()) continue;
        for (const Json::Value& item : *list) {
            // Items that are not objects or lack a name are passed over before an id is drawn, so
            // they leave no gap in the numbering.
            const std::string name = item.isObject() ? Text(item, "name") : "";
            if (name.empty()) continue;
            auto udo = std::make_shared<Udo>();
            udo->SetId(id++);
            udo->SetName(name.c_str());
            udo->SetProperty("enabled", EnabledText(item));
            for (const char* property : {"servers", "metricType", "metricKind", "metricValueType", "metricUnit"}) {
                const std::string value = Text(item, property);
                // An empty value is left unset, so the object looks as if the JSON had not
                // mentioned the property.
                if (!value.empty()) udo->SetProperty(property, value.c_str());
            }
            // Removing first lets the last item with a given name win. The map holds a pointer to
            // a heap-allocated shared_ptr, the form to which the map readers cast its values back.
            kind.map->Remove(name.c_str());
            kind.map->Insert(name.c_str(), new std::shared_ptr<Udo>(std::move(udo)));
        }
    }
    return 1;
}

// Start-up of a test process: the cloud objects of the file the environment names.
void UdoMgr::LoadCloudObjectsFileForTest() {
    const char* path = GetTestHook(TestHook::kCloudObjects);
    if (!path) return;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets the fail bit without the end bit; it is logged and the
    // maps stay as they were. An empty file is read as "", which clears the maps and counts as
    // success.
    if ((!in.good() && !in.eof()) || !ReplaceCloudObjectsForTest(text.c_str()))
        qxLogError(kSource, __LINE__, -1, nullptr, "Cloud objects file %s could not be read", path);
}
