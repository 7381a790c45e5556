// UdoMgr: which cloud metrics the system collector of a cloud-hosted server fetches. Until the
// custom objects hold their cloud kinds, the objects come from a JSON text (tests) or a file
// named by QORVAL_TEST_CLOUD_OBJECTS; the lookups keep the forms the collector relies on.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "collect/udomgr.h"
#include "src/qxcloudcommon.h"
#include "src/qxdictionary.h"
#include "src/qxgcsclient.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"

namespace {

const char kSource[] = "udomgr";
const char kObjectsFileVariable[] = "QORVAL_TEST_CLOUD_OBJECTS";

struct CloudObject {
    std::string name;
    std::string metricType;
    std::string metricKind;
    std::string valueType;
    std::string unit;
    int enabled = 1;
    std::string servers;
};

struct CloudObjects {
    std::mutex lock;
    bool loaded = false;
    std::vector<CloudObject> aws, gcs, sky;
};

CloudObjects& Objects() {
    static CloudObjects objects;
    return objects;
}

std::string Text(const Json::Value& object, const char* member) {
    const Json::Value* v = CloudJsonMember(object, member);
    if (!v || v->isNull()) return "";
    if (v->isString()) return v->asString();
    if (v->isNumeric() || v->isBool()) return v->asString();
    return "";
}

int Enabled(const Json::Value& object) {
    const Json::Value* v = CloudJsonMember(object, "enabled");
    if (!v || v->isNull()) return 1;
    if (v->isString()) return atoi(v->asCString()) != 0;
    if (v->isBool()) return v->asBool() ? 1 : 0;
    return v->isNumeric() && v->asDouble() != 0 ? 1 : 0;
}

void ReadKind(const Json::Value& root, const char* kind, std::vector<CloudObject>& out) {
    out.clear();
    const Json::Value* list = CloudJsonMember(root, kind);
    if (!list || !list->isArray()) return;
    for (const Json::Value& item : *list) {
        if (!item.isObject()) continue;
        CloudObject o;
        o.name = Text(item, "name");
        if (o.name.empty()) continue;
        o.metricType = Text(item, "metricType");
        o.metricKind = Text(item, "metricKind");
        o.valueType = Text(item, "metricValueType");
        o.unit = Text(item, "metricUnit");
        o.enabled = Enabled(item);
        o.servers = Text(item, "servers");
        out.push_back(o);
    }
    // Name order without regard to case, as the object maps keep them.
    std::stable_sort(out.begin(), out.end(),
                     [](const CloudObject& a, const CloudObject& b) { return strcasecmp(a.name.c_str(), b.name.c_str()) < 0; });
}

// Under the lock.
int Parse(CloudObjects& objects, const char* json) {
    objects.aws.clear();
    objects.gcs.clear();
    objects.sky.clear();
    objects.loaded = true;
    if (!json || !*json) return 1;
    Json::Value root;
    std::string error;
    if (!ParseCloudJson(json, strlen(json), root, error) || !root.isObject()) return 0;
    ReadKind(root, "aws", objects.aws);
    ReadKind(root, "gcs", objects.gcs);
    ReadKind(root, "sky", objects.sky);
    return 1;
}

// Under the lock: the file of the environment variable, the first time.
void LoadOnce(CloudObjects& objects) {
    if (objects.loaded) return;
    objects.loaded = true;
    const char* path = getenv(kObjectsFileVariable);
    if (!path || !*path) return;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Cloud objects file %s could not be read", path);
        return;
    }
    if (!Parse(objects, text.c_str()))
        qxLogError(kSource, __LINE__, -1, nullptr, "Cloud objects file %s could not be read", path);
}

// "servers" empty, "all" or a comma list naming the server (each name trimmed, any case).
bool AppliesToServer(const std::string& servers, const char* serverName) {
    qxString all(servers.c_str());
    all.Trim();
    if (!all.GetLength() || all.EqualsNoCase("all")) return true;
    for (const std::string& piece : SplitText(servers.c_str(), ',')) {
        qxString one(piece.c_str());
        one.Trim();
        if (one.EqualsNoCase(serverName ? serverName : "")) return true;
    }
    return false;
}

// Takes the objects' lock.
void CollectMetrics(std::vector<CloudObject> CloudObjects::*kind, const char* serverName, qxDictionary& out) {
    CloudObjects& objects = Objects();
    std::lock_guard<std::mutex> guard(objects.lock);
    LoadOnce(objects);
    for (const CloudObject& o : objects.*kind) {
        if (!o.enabled || !AppliesToServer(o.servers, serverName)) continue;
        auto* info = new CloudMetricInfo;
        info->name.SetAs(o.name.c_str());
        info->metricType.SetAs(o.metricType.c_str());
        info->metricKind.SetAs(o.metricKind.c_str());
        info->valueType.SetAs(o.valueType.c_str());
        info->unit.SetAs(o.unit.c_str());
        out.Insert(o.name.c_str(), info);
    }
}

}  // namespace

int UdoMgr::SetCloudObjectsForTest(const char* json) {
    CloudObjects& objects = Objects();
    std::lock_guard<std::mutex> guard(objects.lock);
    return Parse(objects, json);
}

int UdoMgr::GetAwsUdoNamesForServer(const char* serverName, qxString& names) {
    names.Clear();
    CloudObjects& objects = Objects();
    std::lock_guard<std::mutex> guard(objects.lock);
    LoadOnce(objects);
    for (const CloudObject& o : objects.aws) {
        if (!o.enabled || !AppliesToServer(o.servers, serverName)) continue;
        if (names.GetLength()) names.Add(",");
        names.Add(o.name.c_str());
    }
    return 1;
}

int UdoMgr::GetGcsUdoMetricsForServer(const char* serverName, qxDictionary& out) {
    CollectMetrics(&CloudObjects::gcs, serverName, out);
    return 1;
}

int UdoMgr::GetSkyUdoMetricsForServer(const char* serverName, qxDictionary& out) {
    CollectMetrics(&CloudObjects::sky, serverName, out);
    return 1;
}
