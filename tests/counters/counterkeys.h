// The key "<group id>_<counter id>" of every counter the manager holds, as a counter list for the
// extractions and list evaluations; shared by the counter tests and benchmarks.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "counters/countermgr.h"
#include "src/qxdictionary.h"

inline std::unique_ptr<qxDictionary> AllCounterKeys(CounterMgr& mgr) {
    auto list = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
    qxString described;
    mgr.DescribeForTest(described);  // "gid:cid,cid;gid:..."
    std::stringstream groups(described.GetText());
    std::string group;
    while (std::getline(groups, group, ';')) {
        const size_t colon = group.find(':');
        if (colon == std::string::npos) continue;
        std::stringstream counters(group.substr(colon + 1));
        std::string counter;
        while (std::getline(counters, counter, ','))
            if (!counter.empty()) list->Insert((group.substr(0, colon) + "_" + counter).c_str(), new qxString(""));
    }
    return list;
}
