// qxCrashHandler: crash dumps (not written yet).
#include "src/qxcrashhandler.h"

#include "platform/qxtrace.h"

qxCrashHandler::qxCrashHandler() { qxTrace("qxCrashHandler::qxCrashHandler"); }

qxCrashHandler::~qxCrashHandler() { qxTrace("qxCrashHandler::~qxCrashHandler"); }

int qxCrashHandler::Install(const char* dumpDir, const char* appName) {
    qxTrace("qxCrashHandler::Install");
    m_dumpDir.SetAs(dumpDir ? dumpDir : "");
    m_appName.SetAs(appName ? appName : "");
    return 1;
}
