// CountersEdit: the script editor's web object. It reads and rewrites the script files the
// counter manager runs before every evaluation; a new text is compiled and run in a fresh
// context first, and the manager takes it at once.
#pragma once

#include "src/qxstring.h"
#include "web/objectbase.h"

class qxJSContext;
struct qxJSErrorReport;

class CountersEdit : public ObjectBase {
public:
    CountersEdit(qxHttpRequest* request, int passThrough);
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    void Dispatch(const qxString& action);

    // The stored name of an editable script file (matched without regard to case), or null.
    static const char* EditableFile(const char* name);
    // Runs the helper functions and text in a fresh context on the main runtime under its
    // deadline. 1, or 0 with the engine's message in message.
    static int CheckScript(const char* name, const qxString& text, qxString& message);

private:
    int EditFile();
    int SaveFile();
    static void ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

    qxString m_resPath;
};
