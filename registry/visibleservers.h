// VisibleServers: the walk over the server list that every reply listing servers per user makes.
#pragma once

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxstring.h"
#include "web/usermgr.h"

class VisibleServers {
public:
    // Calls fn(record) with a copy of every listed server the session's user may see, in list
    // order; an index that a concurrent delete made invalid is skipped. Returns the number of
    // servers listed when the walk began (0 without a server list).
    template <class Fn>
    static int ForEach(const qxString& sessionKey, Fn&& fn) {
        const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
        UserMgr users(nullptr, 0);
        for (int i = 0; i < count; ++i) {
            ConnectionDetails record;
            if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
            if (!users.HasServerAccess(sessionKey, &record)) continue;
            fn(record);
        }
        return count;
    }
};
