// PopulateFromSniffedData: the daily sniffer cache of one server (recorded).
#include "sniff/populatefromsniffeddata.h"

#include <atomic>
#include <string>

#include "registry/connectiondetails.h"
#include "sniff/sniffer.h"

namespace {

std::atomic<int> s_buildResult{1};

}  // namespace

PopulateFromSniffedData::~PopulateFromSniffedData() {}

int PopulateFromSniffedData::BuildSnifferCache(const ConnectionDetails& record) {
    RecordSniffCall(std::string("BuildSnifferCache(") + record.name.GetText() + ", kind " +
                    std::to_string(GetSourceKind()) + ")");
    return s_buildResult.load();
}

void PopulateFromSniffedData::SetBuildResultForTest(int result) { s_buildResult.store(result); }
