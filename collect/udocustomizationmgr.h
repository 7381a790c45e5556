// UdoCustomizationMgr: the "UdoMgr" web object, the browser's interface to custom objects. It
// lists them and shows their definitions and conflicts to users who may edit servers (whose page
// they are on) and to users with every right, and adds, edits, enables, disables and deletes
// them and resolves conflicts for users with every right (mask 32); "servers" may name only
// servers the user may see, and "all" or an empty list only a user who sees every server.
#pragma once

#include <string>
#include <vector>

#include "collect/udomgr.h"
#include "web/objectbase.h"

class UdoCustomizationMgr : public ObjectBase {
public:
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // How long a change waits for the scheduler to hold, in milliseconds.
    static constexpr int kPauseWaitMs = 10000;

private:
    UdoCustomizationMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}
    int Dispatch();
    int List(int type);
    int EnableOrDisable(int enable);
    int AddOrEditSql(int adding);
    int Delete();
    int AddOrEditCloud(int type, int adding);
    int Discard();
    int UseYourChanges(int all);
    int UnresolvedCount();
    int Unknown();

    // 1 when the session may change custom objects; else the refusal is the reply.
    int RequireChangeRight();
    // 1 when the session may see custom objects (the server-edit right or every right); else the
    // refusal is the reply.
    int RequireReadRight();
    // 1 when every server "servers" names may be seen by the user ("all" or empty: all of them).
    int ServersAllowed(const char* servers);
    void Fail(const qxString& message);
    void Success();
    UdoMgr::UdoParams Params() const;
    std::vector<std::string> Names();
    template <class Change>
    int Paused(int type, Change change);
};
