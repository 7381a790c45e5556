// LongQueryNotice: one long-running statement as the process-list sniffer reports it (a row of
// its processlist_notify table plus the action label). The notifier's long-query builders read
// it: Thread Id = threadid, User, Host, Db, Action, Query, State and querytime in seconds.
#pragma once

#include "src/qxstring.h"

struct LongQueryNotice {
    qxString id;              // query_master id of the statement
    qxString threadid;        // connection id (process-list Id)
    qxString querytime;       // seconds run, as of the latest check
    qxString querystarttime;  // the execution's start, Unix seconds
    qxString user;
    qxString host;            // without the port
    qxString query;           // captured text (secrets redacted), or its normalised form
    qxString action;          // "Notify", "Kill", "Notify and Kill"
    qxString state;
    qxString db;
};
