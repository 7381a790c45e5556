// CustomizeCounter: the counter customisation page's web object. Counters are edited, copied,
// switched on and off and reordered, generic functions are edited and dashboards managed; an
// edited definition is first evaluated in a fresh script context and refused with the property,
// line and nearby text of its error.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "src/qxdictionary.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class CounterMgr;
class qxJSContext;
struct qxJSErrorReport;

class CustomizeCounter : public ObjectBase {
public:
    CustomizeCounter(qxHttpRequest* request, int passThrough);
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    void Dispatch(const qxString& action);

    // ---- definition checks (counters/customizecounterchecks.cpp) -----------------------------
    // Each check evaluates in a context of its own on the main script runtime, under the
    // runtime's deadline. On failure the error text holds the reply: the error list (a JSON
    // array, ErrorIsList 1) or the engine's bare message ("Unknown Error" when there is none).
    //
    // properties: name to SourcePart (the value text; the check fills its line range).
    int ValidateCounterDefinition(qxDictionary& properties, const char* groupName, const char* counterName,
                                  int groupType);
    int EvaluateDefinitionScript(const char* text, const char* scriptName, const char* arrayName);
    int ValidateGenericFunction(const char* name, const char* params, const char* body);
    // "function <name>(<params>)\n{\n<body>\n}" with the parts "name", "parameter" (when there
    // are parameters) and "statement".
    static void BuildFunctionText(const char* name, const char* params, const char* body, qxString& out,
                                  qxDictionary& parts);
    int ReportLineError(qxDictionary& parts);
    int ReportPositionError(qxDictionary& parts);
    static void ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport* report);
    static int CountLines(const char* text);
    // The first 15 characters of text, newlines made blanks.
    static void GetErrorContext(const char* text, qxString& out);
    static void ReportAtPart(qxString& errorText, const char* part, int line, const char* nearText, int position);

    const qxString& GetErrorText() const { return m_errorText; }
    int ErrorIsList() const { return m_errorIsList; }
    // The reported line counted from 0 at the first line of the evaluated text; -1 when the
    // engine named none.
    int64_t GetErrorLine() const { return m_errorLine; }

    // The mutex that serialises every changing action of the counter editors (taken before the
    // counter manager's lock).
    static std::mutex& EditorMutex();

private:
    // The script files, then text; then the counter object in arrayName readable as text, or
    // (functionName set) that global readable as text. 1/0, errors in the error members.
    int EvaluateInFreshContext(const char* text, const char* scriptName, const char* arrayName,
                               const char* functionName);
    int GetCounterInfo();
    int EditCounter();
    // mode 2: an edit from the page; else a switch (enabled 0/1) or a reorder (sequence).
    // 1 saved, 0 refused by the check (reply set), -1 the save failed.
    int SaveCounter(int groupId, int counterId, int modeOrEnabled, int sequence);
    void CollectRequestProperties(qxDictionary& parts);
    int ActionEnableOrDisableGroups();
    int ActionReorderGroups();
    int SaveFunctions();
    int GetFunctionNames();
    int GetFunctionDetails();
    int AddDashBoard();
    int EditDashBoard();
    int DeleteDashBoard();
    int StoreDashBoardResizePref();
    // A dashboard change: the Charts tab (and the dashboard, when named) checked, change run
    // under the editors' mutex; done as the plain-text reply, else FAILURE and failure logged.
    int ChangeDashboard(const char* dashboard, const char* done, const char* failure,
                        const std::function<int(CounterMgr&)>& change);
    // The request parameter's text ("" when absent).
    const char* Param(const char* name);
    // The rights of the changing actions: 1, or 0 with the refusal reply set.
    int RequireAllPermissions();
    int RequireChartsTab(const char* dashboard);
    void SetFailure(const char* json);
    void SetInternalError(const qxString* failedItems);

    qxString m_errorText;
    int64_t m_errorLine = -1;
    int m_errorIsList = 0;
};
