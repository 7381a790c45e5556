// Shipped counter definition files of a chosen size for the counter benchmarks: generated
// sources built by the build's own qv_countersdef.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "src/qxjscontext.h"
#include "tests/common/buildpaths.h"

// A source tree of groups monitor groups of perGroup monitors each.
inline void WriteCounterSources(const std::string& dir, int groups, int perGroup) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/res/counters/properties.txt", dir + "/properties.txt",
                  fs::copy_options::overwrite_existing);
    for (int g = 1; g <= groups; ++g) {
        std::ofstream out(dir + "/group" + std::to_string(g) + ".txt");
        out << "group: " << g << "\ntype: 0\nname: Group " << g << "\nsequence: " << g * 1000 << "\n";
        for (int c = 1; c <= perGroup; ++c) {
            out << "\ncounter: " << c << "\nname: Counter " << g << "." << c << "\nsequence: " << c * 1000
                << "\nDocText: Generated counter.\nValue: QvValue(function () { return "
                   "QvPercent(Qorval.MySQL.GlobalStatus.Threads_connected, "
                   "Qorval.MySQL.GlobalVariables.max_connections); })\nWarning: \"75\"\nCritical: \"90\"\n"
                   "AlertCondition: QvAlertAbove\nMailAlert: Yes\nCatalog: MySQL\n";
        }
    }
}

// Builds the shipped file at output from a source tree; true when the builder succeeded.
inline bool BuildShippedCounters(const std::string& sources, const std::string& output) {
    std::string command = std::string("'") + QV_BINARY_DIR + "/tools/qv_countersdef' '" + sources + "' '" +
                          QV_SOURCE_DIR + "/ui/js/init.js' '" + output + "'";
    return system(command.c_str()) == 0;
}

// One notifier evaluation of every shipped monitor on heap over the server's stores, every
// element read into an alert record; the number of records, -1 on a failure.
inline int NotifierWalk(qxJSRuntime* heap, const ConnectionDetails& server, int mode) {
    qxJSContext cx(heap, [](qxJSContext*, const char*, const qxJSErrorReport*) {}, nullptr);
    ResolveParams params(&cx, server, mode);
    ResolveMgr resolver(params);
    if (!CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, nullptr, nullptr, mode, 1)) return -1;
    CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
    const int length = all.GetLength();
    for (int i = 1; i <= length; ++i) {
        CounterAlertInfo record;
        if (!all.GetCounterAlertInfo(i, record, nullptr)) return -1;
    }
    return length;
}
