// Where the system's files are: the executable's directory, the resource directory
// "../res/" beside it and the configuration directory.
#pragma once

#include "src/qxstring.h"

class PathMgr {
public:
    // Each writes the path into out and returns its length (0 on failure).
    static unsigned GetModuleFileName(qxString& out);
    static unsigned GetExeDir(qxString& out);
    static unsigned GetConfigDir(qxString& out);
    static unsigned GetResFilePath(qxString& out);
    static unsigned GetCountersDefPath(qxString& out);
    static unsigned GetUdoDefPath(qxString& out);
    static unsigned GetConfigCountersDefPath(qxString& out);
    static unsigned GetConfigUdoDefPath(qxString& out);

    // The common application-data folder: $QORVAL_APPDATA when set and not empty, else /var/lib.
    static unsigned GetCommonAppDataDir(qxString& out);

    // Test hook: the executable's full path is taken as this path (null: the real one again).
    static void SetExePathForTest(const char* path);
};
