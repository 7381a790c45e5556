// CounterVersionMgr: the counter versions page's web object. What a counter is to the user:
// shipped, shipped and changed by the user, or added by the user.
#pragma once

#include "src/qxstring.h"

class CounterVersionMgr {
public:
    static constexpr const char kAddedByYou[] = "was added by you.";
    static constexpr const char kModifiedByYou[] = "is shipped with Qorval <b>(modified by you)</b>.";
    static constexpr const char kShipped[] = "is shipped with Qorval.";

    // The status text of a counter: added when the user file holds it (with a group row) and
    // the shipped file does not; modified when both hold it and the user's row is not
    // conflicted; shipped otherwise (also when a query fails).
    static void GetCounterStatusText(int groupId, int counterId, qxString& out);
    // 1 when the query (two bound ids) counts more than 0 rows; 0 also on a failure (logged).
    static int CheckCounterStatus(const char* sql, int groupId, int counterId);
};
