// The edit form of the counter customisation page for "Connection usage" (group 2, counter 1) as
// the page sends it, with the shipped values and the given changes (a name not in the form is
// added).
#pragma once

#include <string>
#include <utility>

#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/web/user_test_util.h"

namespace counterstest {

inline usertest::Fields ConnectionUsageForm(const usertest::Fields& changes = {}) {
    usertest::Fields fields = {{"Group", "Connections"}, {"GID", "2"},          {"CID", "1"},
                               {"GroupType", "0"},      {"CSeq", "1000"},      {"Enabled", "1"},
                               {"ActionType", "Customize"}, {"Name", "Connection usage"}, {"isdashboard", "false"}};
    for (auto& row : collecttest::Query(std::string(QV_BINARY_DIR) + "/res/Counters.def",
                                        "SELECT b.property_name, a.value FROM content a JOIN property_master b "
                                        "USING (property_id) WHERE group_id = 2 AND counter_id = 1"))
        fields.push_back({row[0], row[1]});
    for (const auto& change : changes) {
        bool replaced = false;
        for (auto& field : fields)
            if (field.first == change.first) field.second = change.second, replaced = true;
        if (!replaced) fields.push_back(change);
    }
    return fields;
}

}  // namespace counterstest
