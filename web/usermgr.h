// UserMgr: the user and role stores. For now only the process's end of them exists.
#pragma once

class UserMgr {
public:
    // Waits until no user-management object is alive, writes the user store back and frees
    // the user and role stores. Nothing is loaded yet, so there is nothing to write or free.
    static void FreeUserStore();
};
