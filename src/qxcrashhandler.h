// qxCrashHandler: writes a dump file when the process crashes. For now it only keeps the
// dump directory and the application name it is installed with.
#pragma once

#include "src/qxstring.h"

class qxCrashHandler {
public:
    qxCrashHandler();
    ~qxCrashHandler();
    qxCrashHandler(const qxCrashHandler&) = delete;
    qxCrashHandler& operator=(const qxCrashHandler&) = delete;

    // 1 when installed.
    int Install(const char* dumpDir, const char* appName);
    const char* GetDumpDir() const { return m_dumpDir.GetText(); }
    const char* GetAppName() const { return m_appName.GetText(); }

private:
    qxString m_dumpDir;
    qxString m_appName;
};
